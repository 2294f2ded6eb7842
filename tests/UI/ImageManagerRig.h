#pragma once

// The image panel in a window of its own with its picture controller, fed by
// a local picture server; FullScreenTest adds the full-screen viewer.

#include "UI/ImageManager.h"

#include "Core/DialogRecorder.h"
#include "StubServer.h"
#include "Text2ImgStandIn.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/NavPanel.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/PictureServer.h"
#include "support/QtWait.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using Urls = std::vector<std::string>;

inline void flush_deferred_deletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The image panel in a window of its own, with the buttons wired the way the
// main window wires them.
struct Display {
    explicit Display(int width = 640)
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        panel = new ImagePanel;
        layout->addWidget(panel);
        manager = std::make_unique<ImageManager>(panel->image_label, panel->prev_image_button,
                                                 panel->next_image_button);
        QObject::connect(panel->prev_image_button, &QPushButton::clicked, manager.get(),
                         &ImageManager::show_prev_image);
        QObject::connect(panel->next_image_button, &QPushButton::clicked, manager.get(),
                         &ImageManager::show_next_image);
        window->resize(width, 520);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    ~Display()
    {
        manager.reset();
        window.reset();
        flush_deferred_deletes();
    }

    QLabel* label() const { return panel->image_label; }
    QPixmap shown() const { return label()->pixmap(Qt::ReturnByValue); }
    int shown_number() const { return PictureServer::number_of(shown().toImage()); }
    bool prev_enabled() const { return panel->prev_image_button->isEnabled(); }
    bool next_enabled() const { return panel->next_image_button->isEnabled(); }

    // Hands `urls` over and waits until `arrivals` more pictures have come.
    bool arrive(const Urls& urls, int arrivals = 1)
    {
        QSignalSpy spy(manager.get(), &ImageManager::picture_arrived);
        manager->fetch_and_display_image(urls);
        return wait_for([&] { return spy.count() >= arrivals; });
    }
    bool fail(const Urls& urls)
    {
        QSignalSpy spy(manager.get(), &ImageManager::fetch_failed);
        manager->fetch_and_display_image(urls);
        return wait_for([&] { return spy.count() >= 1; });
    }

    std::unique_ptr<QWidget> window;
    ImagePanel* panel = nullptr;
    std::unique_ptr<ImageManager> manager;
};

class ImageManagerTest : public ::testing::Test {
protected:
    ~ImageManagerTest() override
    {
        display.reset();
        EXPECT_TRUE(ImageManager::wait_for_fetch_threads(20000));
    }

    size_t error_lines() const
    {
        size_t n = 0;
        for (const auto& line : log.stdout_lines())
            n += line.rfind("Error downloading image: ", 0) == 0 ? 1 : 0;
        return n;
    }

    PictureServer pictures;
    LogCapture log;
    std::unique_ptr<Display> display = std::make_unique<Display>();
    Display& d = *display;
};

class FullScreenTest : public ImageManagerTest {
protected:
    FullScreenImageManager* open()
    {
        d.manager->toggle_full_screen_image(d.window.get());
        FullScreenImageManager* viewer = d.manager->viewer();
        if (viewer) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(viewer));
        }
        return viewer;
    }
    static int viewer_number(FullScreenImageManager* viewer)
    {
        return PictureServer::number_of(viewer->pixmap());
    }
};
