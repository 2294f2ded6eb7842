// Several picture fetches in flight at once, ending in another order than
// they began, and a manager that goes while they are still out. Run under
// ThreadSanitizer.
#include "UI/ImageManager.h"

#include "UI/ImagePanel.h"
#include "support/PictureServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

template <typename Condition>
bool wait_for(Condition condition, int timeout_ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QTest::qWait(2);
    }
    return true;
}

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

TEST_F(ImageManagerConcurrencyTest, PicturesAreAppendedInTheOrderTheirFetchesEnd)
{
    // Picture n is held back the longer the earlier it was asked for.
    const int count = 5;
    std::vector<std::string> urls;
    for (int n = 1; n <= count; ++n) {
        urls.push_back(pictures.slow_picture(n, (count - n) * 300));
        manager->fetch_and_display_image(urls);
    }
    EXPECT_EQ(manager->fetches_in_flight(), count);

    ASSERT_TRUE(wait_for([&] { return manager->history_size() == count; }));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(PictureServer::number_of(manager->picture_at(i)), count - i) << i;
    EXPECT_EQ(manager->current_picture_index(), count - 1);
    EXPECT_EQ(PictureServer::number_of(panel->image_label->pixmap(Qt::ReturnByValue).toImage()), 1);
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

} // namespace
