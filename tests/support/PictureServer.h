#pragma once

// A picture host for the display tests: real PNG pictures whose colour tells
// which one it is, plus the awkward answers a host can give (a redirect, a
// body that is not a picture, a missing picture, a delayed or hung answer).
//
//   GET /pic/<w>x<h>/<n>.png          a w x h PNG of colour_of(n)
//   GET /pic16/<w>x<h>/<n>.png        the same in 16 bits a channel
//   GET /flaky/<k>/<n>.png            503 for the first k requests, then a 32 x 24 picture n
//   GET /slow/<ms>/<n>.png            a 32 x 24 picture n, held back <ms> milliseconds
//   GET /moved/<n>                    302 to /pic/32x24/<n>.png
//   GET /text                         200, a text body
//   GET /empty                        204, no body
//   GET /missing                      404
//   GET /hang                         no answer for a minute (a stop cuts it short)

#include "PngWriter.h"
#include "StubServer.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class PictureServer {
public:
    PictureServer()
    {
        server_.route("GET", R"(/pic/(\d+)x(\d+)/(\d+)\.png)", [](const RecordedRequest& request) {
            int w = 0, h = 0, n = 0;
            std::sscanf(request.path.c_str(), "/pic/%dx%d/%d.png", &w, &h, &n);
            return png_answer(png(w, h, n));
        });
        server_.route("GET", R"(/pic16/(\d+)x(\d+)/(\d+)\.png)", [](const RecordedRequest& request) {
            int w = 0, h = 0, n = 0;
            std::sscanf(request.path.c_str(), "/pic16/%dx%d/%d.png", &w, &h, &n);
            return png_answer(png16(w, h, n));
        });
        server_.route("GET", R"(/flaky/(\d+)/(\d+)\.png)", [this](const RecordedRequest& request) {
            int failures = 0, n = 0;
            std::sscanf(request.path.c_str(), "/flaky/%d/%d.png", &failures, &n);
            std::lock_guard<std::mutex> lock(flaky_mutex_);
            if (flaky_requests_[request.path]++ < failures)
                return StubAnswer::text("busy", 503);
            return png_answer(png(32, 24, n));
        });
        server_.route("GET", R"(/slow/(\d+)/(\d+)\.png)", [](const RecordedRequest& request) {
            int ms = 0, n = 0;
            std::sscanf(request.path.c_str(), "/slow/%d/%d.png", &ms, &n);
            return StubAnswer::delayed(ms, png_answer(png(32, 24, n)));
        });
        server_.route("GET", R"(/moved/(\d+))", [this](const RecordedRequest& request) {
            StubAnswer answer = StubAnswer::text("moved", 302);
            answer.headers.emplace_back("Location", url("/pic/32x24/" + request.path.substr(7) + ".png"));
            return answer;
        });
        server_.route("GET", "/text", StubAnswer::text("this is not a picture"));
        server_.route("GET", "/empty", StubAnswer::text("", 204));
        server_.route("GET", "/missing", StubAnswer::text("no such picture", 404));
        server_.route("GET", "/hang", StubAnswer::delayed(60000, StubAnswer::text("too late")));
    }

    std::string url(const std::string& path) const { return server_.base_url() + path; }
    std::string picture(int n, int width = 32, int height = 24) const
    {
        return url("/pic/" + std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(n) + ".png");
    }
    std::string picture16(int n, int width = 32, int height = 24) const
    {
        return url("/pic16/" + std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(n) +
                   ".png");
    }
    std::string flaky_picture(int n, int failures) const
    {
        return url("/flaky/" + std::to_string(failures) + "/" + std::to_string(n) + ".png");
    }
    std::string slow_picture(int n, int delay_ms) const
    {
        return url("/slow/" + std::to_string(delay_ms) + "/" + std::to_string(n) + ".png");
    }

    StubServer& server() { return server_; }
    size_t gets() const { return server_.requests().size(); }

    // Picture n has one colour, which tells n back (n < 65536).
    static QColor colour_of(int n) { return QColor(n & 0xFF, (n >> 8) & 0xFF, 0x80); }
    static int number_of(const QImage& picture)
    {
        if (picture.isNull())
            return -1;
        const QColor c = picture.pixelColor(picture.width() / 2, picture.height() / 2);
        return c.red() | (c.green() << 8);
    }

    static std::string png(int width, int height, int n)
    {
        QImage picture(width, height, QImage::Format_RGB32);
        picture.fill(colour_of(n));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return bytes.toStdString();
    }

    // colour_of(n) in 16 bits a channel: each 8-bit value v as v * 257.
    static std::string png16(int width, int height, int n)
    {
        const QColor c = colour_of(n);
        return PngWriter::encode_flat_rgb16(width, height, static_cast<std::uint16_t>(c.red() * 257),
                                            static_cast<std::uint16_t>(c.green() * 257),
                                            static_cast<std::uint16_t>(c.blue() * 257));
    }

private:
    static StubAnswer png_answer(std::string body)
    {
        StubAnswer answer;
        answer.body = std::move(body);
        answer.content_type = "image/png";
        return answer;
    }

    std::mutex flaky_mutex_;
    std::map<std::string, int> flaky_requests_;
    StubServer server_; // last: its threads stop before anything else goes
};
