#include "DemoSong.h"

#include "support/TempDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::uint32_t u32_at(const std::string& bytes, size_t at)
{
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// Synthesised once for the whole program.
const std::string& demo_wav()
{
    static const std::string wav = DemoSong::wav();
    return wav;
}

} // namespace

TEST(DemoSong, IsHalfAMinuteToAMinuteOfMusic)
{
    const std::string& wav = demo_wav();
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    const double seconds = u32_at(wav, 40) / 2.0 / 44100;
    EXPECT_GE(seconds, 30);
    EXPECT_LE(seconds, 60);

    // Loud where the band plays, quiet at the very end, never clipped.
    auto sample = [&](size_t i) {
        const auto low = static_cast<std::uint8_t>(wav[44 + 2 * i]), high = static_cast<std::uint8_t>(wav[45 + 2 * i]);
        return static_cast<std::int16_t>(low | high << 8) / 32768.0;
    };
    auto rms = [&](double from, double to) {
        double sum = 0;
        const size_t a = static_cast<size_t>(from * 44100), b = static_cast<size_t>(to * 44100);
        for (size_t i = a; i < b; ++i)
            sum += sample(i) * sample(i);
        return std::sqrt(sum / static_cast<double>(b - a));
    };
    EXPECT_GT(rms(10, 20), 0.1);
    EXPECT_LT(rms(44.9, 45), 0.02);
    double peak = 0;
    for (size_t i = 0; i < (wav.size() - 44) / 2; ++i)
        peak = std::max(peak, std::fabs(sample(i)));
    EXPECT_LE(peak, 0.9);
    EXPECT_EQ(DemoSong::wav(), wav) << "the same bytes every time";
}

TEST(DemoSong, InstallsTheSongAndItsPlaylist)
{
    TempDir dir;
    const std::string library = dir.path() + "/library";
    std::string error;
    ASSERT_TRUE(DemoSong::install(library, &error)) << error;
    const std::string song = library + "/songs/neon-tide.wav";
    EXPECT_EQ(read_file(song), demo_wav());
    const std::string expected = std::string("[\n  {\n    \"file_path\": \"") + song +
                                 "\",\n    \"song_name\": \"Neon Tide\",\n    \"artist_name\": \"The Lumetto Demo Band\",\n"
                                 "    \"lyrics\": \"Streetlights melt into the harbour\\nEvery window hums a different blue";
    const std::string playlist = read_file(library + "/local_playlist.json");
    EXPECT_EQ(playlist.substr(0, expected.size()), expected);
    EXPECT_EQ(playlist.substr(playlist.size() - 7), "\"\n  }\n]") << "no line break after the bracket";

    // A later start keeps the user's playlist and brings a lost song back.
    const std::string edited = "[]";
    std::ofstream(library + "/local_playlist.json", std::ios::trunc) << edited;
    fs::remove(song);
    ASSERT_TRUE(DemoSong::install(library, &error)) << error;
    EXPECT_EQ(read_file(library + "/local_playlist.json"), edited);
    EXPECT_TRUE(file_exists(song));
}

TEST(DemoSong, PlaylistTextEscapesWhatIsNotAscii)
{
    EXPECT_EQ(DemoSong::playlist_text({}), "[]");
    EXPECT_EQ(DemoSong::playlist_text({{"/m/caf\xC3\xA9.wav", "Caf\xC3\xA9", "Zo\xC3\xAB", ""}}),
              "[\n  {\n    \"file_path\": \"/m/caf\\u00e9.wav\",\n    \"song_name\": \"Caf\\u00e9\",\n"
              "    \"artist_name\": \"Zo\\u00eb\",\n    \"lyrics\": \"\"\n  }\n]");
}

TEST(DemoSong, PlaysInAMediaPlayer)
{
    TempDir dir;
    std::string error;
    ASSERT_TRUE(DemoSong::install(dir.path(), &error)) << error;
    QMediaPlayer player;
    player.setMuted(true);
    player.setMedia(QUrl::fromLocalFile(QString::fromStdString(dir.path() + "/songs/neon-tide.wav")));
    player.play();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000 && (player.duration() <= 0 || player.position() < 500) &&
           player.error() == QMediaPlayer::NoError)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(player.error(), QMediaPlayer::NoError) << player.errorString().toStdString();
    EXPECT_NEAR(player.duration(), 45000, 100);
    EXPECT_GE(player.position(), 500) << "the position advances";
    player.stop();
}
