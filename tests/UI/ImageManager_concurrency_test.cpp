// Several picture fetches in flight at once, ending in another order than
// they began, and a manager that goes while they are still out. Run under
// ThreadSanitizer.
#include "UI/ImageManager.h"

#include "UI/ImagePanel.h"
#include "StubServer.h"
#include "support/PictureServer.h"
#include "support/QtWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Fetch threads post their results into Qt's event queue, which the GUI
// thread drains under Qt's own lock, out of ThreadSanitizer's sight inside
// unnamed Qt Core frames (see sanitizer_defaults.cpp). Our own code stays checked.
extern "C" const char lumetto_tsan_ignores_uninstrumented_libraries = 1;

namespace {

// Under ThreadSanitizer the fetch threads run several times slower.
constexpr int kWaitMs = 20000;

class ImageManagerConcurrencyTest : public ::testing::Test {
protected:
    ImageManagerConcurrencyTest()
    {
        panel->resize(500, 460);
        panel->show();
    }
    ~ImageManagerConcurrencyTest() override
    {
        manager.reset();
        panel.reset();
        EXPECT_TRUE(ImageManager::wait_for_fetch_threads(20000));
        QCoreApplication::processEvents();
    }

    PictureServer pictures;
    std::unique_ptr<ImagePanel> panel = std::make_unique<ImagePanel>();
    std::unique_ptr<ImageManager> manager = std::make_unique<ImageManager>(
        panel->image_label, panel->prev_image_button, panel->next_image_button);
};

// Picture n is answered only once the test opens gate n.
class GatedPictures {
public:
    GatedPictures()
    {
        server_.route("GET", R"(/gate/(\d+)\.png)", [this](const RecordedRequest& request) {
            const int n = std::stoi(request.path.substr(6));
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_.count(n) > 0; });
            StubAnswer answer;
            answer.body = PictureServer::png(32, 24, n);
            answer.content_type = "image/png";
            return answer;
        });
    }
    ~GatedPictures() { open_all(); }

    std::string url(int n) const { return server_.base_url() + "/gate/" + std::to_string(n) + ".png"; }
    bool all_waiting(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
    }
    void open(int n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(n);
        changed_.notify_all();
    }
    void open_all()
    {
        for (int n = 0; n < 100; ++n)
            open(n);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> open_;
    int waiting_ = 0;
    StubServer server_;
};

TEST_F(ImageManagerConcurrencyTest, PicturesAreAppendedInTheOrderTheirFetchesEnd)
{
    GatedPictures gated;
    std::vector<std::string> urls;
    for (int n = 1; n <= 5; ++n) {
        urls.push_back(gated.url(n));
        manager->fetch_and_display_image(urls); // the window's poll, a newer picture each time
    }
    EXPECT_EQ(manager->fetches_in_flight(), 5);
    ASSERT_TRUE(gated.all_waiting(5));

    const int completion_order[] = {3, 1, 5, 2, 4};
    int arrived = 0;
    for (const int n : completion_order) {
        gated.open(n);
        ASSERT_TRUE(wait_for([&] { return manager->history_size() == arrived + 1; }, kWaitMs)) << n;
        ++arrived;
        EXPECT_EQ(PictureServer::number_of(panel->image_label->pixmap(Qt::ReturnByValue).toImage()), n);
        EXPECT_EQ(manager->current_picture_index(), arrived - 1);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(PictureServer::number_of(manager->picture_at(i)), completion_order[i]) << i;
    EXPECT_EQ(manager->fetches_in_flight(), 0);
}

TEST_F(ImageManagerConcurrencyTest, ManagerGoesWhileFetchesAreStillOut)
{
    std::vector<std::string> urls;
    for (int n = 1; n <= 24; ++n) {
        urls.push_back(pictures.slow_picture(n, (n * 37) % 200));
        manager->fetch_and_display_image(urls);
        if (n % 6 == 0)
            QTest::qWait(40); // some arrive and are drawn while others are out
        manager->show_prev_image();
    }
    manager.reset();
    panel.reset();

    ASSERT_TRUE(ImageManager::wait_for_fetch_threads(20000));
    // Deliveries queued for the gone manager are dropped with it.
    QTest::qWait(20);
    EXPECT_EQ(pictures.gets(), 24u);
}

TEST_F(ImageManagerConcurrencyTest, SteppingWhileNeighboursAreDecodedAheadAndTheManagerGoes)
{
    std::vector<std::string> urls;
    for (int n = 1; n <= 12; ++n)
        urls.push_back(pictures.picture(n, 320, 200));
    manager->fetch_and_display_image(urls);
    ASSERT_TRUE(wait_for([&] { return manager->history_size() == 12; }, kWaitMs));

    // Steps back and forth faster than, and as fast as, the decoding ahead.
    for (int step = 0; step < 120; ++step) {
        if ((step / 7) % 2)
            manager->show_next_image();
        else
            manager->show_prev_image();
        if (step % 3 == 0)
            QCoreApplication::processEvents();
        const int at = manager->current_picture_index();
        ASSERT_EQ(PictureServer::number_of(panel->image_label->pixmap(Qt::ReturnByValue).toImage()),
                  PictureServer::number_of(manager->picture_at(at)))
            << step;
        const std::vector<int> decoded = manager->decoded_positions();
        ASSERT_LE(decoded.size(), 3u) << step;
        for (const int position : decoded)
            ASSERT_LE(std::abs(position - at), 1) << step;
    }
    manager.reset(); // with decodings still out
    panel.reset();
    ASSERT_TRUE(ImageManager::wait_for_fetch_threads(20000));
    QTest::qWait(20);
}

} // namespace
