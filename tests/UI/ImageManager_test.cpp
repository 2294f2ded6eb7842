#include "ImageManagerRig.h"

namespace {

TEST(ImagePanelTest, LabelAndTwoDisabledStepButtons)
{
    ImagePanel panel;
    EXPECT_EQ(panel.image_label->text(), "No Image");
    EXPECT_EQ(panel.image_label->toolTip(), "F: full screen");
    EXPECT_EQ(panel.image_label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(panel.image_label->minimumHeight(), 400);
    EXPECT_EQ(panel.image_label->maximumHeight(), 400);
    const std::pair<QPushButton*, const char*> buttons[] = {{panel.prev_image_button, "Previous"},
                                                            {panel.next_image_button, "Next"}};
    for (const auto& [button, text] : buttons) {
        EXPECT_EQ(button->text(), text);
        EXPECT_EQ(button->property("class").toString(), "secondary-btn");
        EXPECT_FALSE(button->isEnabled());
    }
    panel.resize(600, 460);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // One row below the label, Previous on the left, the row shared equally.
    EXPECT_LT(panel.image_label->geometry().bottom(), panel.prev_image_button->geometry().top());
    EXPECT_LT(panel.prev_image_button->geometry().right(), panel.next_image_button->geometry().left());
    EXPECT_NEAR(panel.prev_image_button->width(), panel.next_image_button->width(), 1);
}

TEST_F(ImageManagerTest, EmptyListStartsNoFetchAndChangesNothing)
{
    d.manager->fetch_and_display_image(Urls{});
    d.manager->fetch_and_display_image(QStringList{});
    QTest::qWait(50);

    EXPECT_EQ(d.manager->fetches_in_flight(), 0);
    EXPECT_EQ(pictures.gets(), 0u);
    EXPECT_EQ(d.manager->history_size(), 0);
    EXPECT_EQ(d.manager->current_picture_index(), -1);
    EXPECT_EQ(d.label()->text(), "No Image");
    EXPECT_FALSE(d.prev_enabled());
    EXPECT_FALSE(d.next_enabled());
}

TEST_F(ImageManagerTest, FirstPictureReplacesNoImageScaledToTheLabelAndKeptAtFullSize)
{
    for (const int side : {768, 1024}) {
        Display fresh;
        const int n = side / 2;
        ASSERT_TRUE(fresh.arrive({pictures.picture(n, side, side)})) << side;

        EXPECT_TRUE(fresh.label()->text().isEmpty());
        const QPixmap shown = fresh.shown();
        EXPECT_EQ(fresh.shown_number(), n);
        // Fitted into the label, square as the picture is.
        EXPECT_EQ(shown.width(), shown.height());
        EXPECT_TRUE(shown.width() == fresh.label()->width() || shown.height() == fresh.label()->height());
        EXPECT_LE(shown.height(), 400);
        EXPECT_FALSE(fresh.prev_enabled());
        EXPECT_FALSE(fresh.next_enabled());
        EXPECT_EQ(fresh.manager->picture_at(0).size(), QSize(side, side));
        EXPECT_EQ(fresh.manager->current_picture_index(), 0);
    }
}

TEST_F(ImageManagerTest, TextToImageStandInPicturesArrive)
{
    Text2ImgStandIn images;
    ASSERT_TRUE(d.arrive({images.base_url() + "/images/3.png"}));
    EXPECT_FALSE(d.manager->picture_at(0).isNull());
    EXPECT_FALSE(d.shown().isNull());
    EXPECT_EQ(images.server().count("GET", "/images/3.png"), 1u);
}

TEST_F(ImageManagerTest, TwoPicturesAndTheStepButtons)
{
    ASSERT_TRUE(d.arrive({pictures.picture(1)}));
    ASSERT_TRUE(d.arrive({pictures.picture(1), pictures.picture(2)}));
    EXPECT_EQ(d.shown_number(), 2);
    EXPECT_TRUE(d.prev_enabled());
    EXPECT_FALSE(d.next_enabled());

    QTest::mouseClick(d.panel->prev_image_button, Qt::LeftButton);
    EXPECT_EQ(d.shown_number(), 1);
    EXPECT_FALSE(d.prev_enabled());
    EXPECT_TRUE(d.next_enabled());

    d.manager->show_prev_image();
    EXPECT_EQ(d.shown_number(), 1);
    EXPECT_EQ(d.manager->current_picture_index(), 0);

    QTest::mouseClick(d.panel->next_image_button, Qt::LeftButton);
    EXPECT_EQ(d.shown_number(), 2);
    d.manager->show_next_image();
    EXPECT_EQ(d.manager->current_picture_index(), 1);
    EXPECT_TRUE(d.prev_enabled());
    EXPECT_FALSE(d.next_enabled());
}

TEST_F(ImageManagerTest, NewArrivalWhileLookingBackBecomesCurrent)
{
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(d.arrive({pictures.picture(n)}));
    d.manager->show_prev_image();
    d.manager->show_prev_image();
    ASSERT_EQ(d.shown_number(), 1);

    ASSERT_TRUE(d.arrive({pictures.picture(4)}));
    EXPECT_EQ(d.shown_number(), 4);
    EXPECT_EQ(d.manager->current_picture_index(), 3);
    EXPECT_TRUE(d.prev_enabled());
    EXPECT_FALSE(d.next_enabled());
}

TEST_F(ImageManagerTest, AnAddressHandedOverAgainIsFetchedOnce)
{
    const Urls first{pictures.picture(1)};
    for (int poll = 0; poll < 10; ++poll) {
        d.manager->fetch_and_display_image(first);
        QTest::qWait(5);
    }
    ASSERT_TRUE(wait_for([&] { return d.manager->history_size() == 1 && d.manager->fetches_in_flight() == 0; }));
    // The same list as the window's poll hands it over, with a newer picture at the end.
    const QStringList second{QString::fromStdString(pictures.picture(1)), QString::fromStdString(pictures.picture(2))};
    for (int poll = 0; poll < 10; ++poll) {
        d.manager->fetch_and_display_image(second);
        QTest::qWait(5);
    }
    ASSERT_TRUE(wait_for([&] { return d.manager->history_size() == 2 && d.manager->fetches_in_flight() == 0; }));
    QTest::qWait(50);

    EXPECT_EQ(d.manager->history_size(), 2);
    EXPECT_EQ(pictures.server().count("GET", "/pic/32x24/1.png"), 1u);
    EXPECT_EQ(pictures.server().count("GET", "/pic/32x24/2.png"), 1u);
}

TEST_F(ImageManagerTest, EveryAddressNotFetchedYetIsFetched)
{
    // A list handed over after a gap: every picture in it arrives.
    ASSERT_TRUE(d.arrive({pictures.picture(1), pictures.picture(2), pictures.picture(3)}, 3));
    std::set<int> numbers;
    for (int i = 0; i < d.manager->history_size(); ++i)
        numbers.insert(PictureServer::number_of(d.manager->picture_at(i)));
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));

    // The next list brings one more: only that one is fetched, and it becomes current.
    ASSERT_TRUE(d.arrive({pictures.picture(1), pictures.picture(2), pictures.picture(3), pictures.picture(4)}));
    EXPECT_EQ(d.manager->history_size(), 4);
    EXPECT_EQ(d.shown_number(), 4);
    EXPECT_EQ(d.manager->url_at(3), pictures.picture(4));
    EXPECT_EQ(pictures.gets(), 4u);
}

TEST_F(ImageManagerTest, AFailedAddressIsTriedAgainAtLaterHandOversThreeTimesAtMost)
{
    struct Case {
        int failures; // answers 503 this often, then the picture
        int hand_overs;
        size_t gets;
        int pictures;
    };
    const Case cases[] = {
        {1, 2, 2, 1},   // one passing failure: the next hand-over brings the picture
        {2, 6, 3, 1},   // the third attempt brings it, and nothing more is asked
        {100, 6, 3, 0}, // a host that never answers is asked three times
    };
    int n = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        Display fresh;
        const std::string url = pictures.flaky_picture(++n, c.failures);
        for (int i = 0; i < c.hand_overs; ++i) {
            fresh.manager->fetch_and_display_image(Urls{url});
            ASSERT_TRUE(wait_for([&] { return fresh.manager->fetches_in_flight() == 0; }));
            QTest::qWait(5); // the outcome, queued as the fetch ended, is taken
        }
        const std::string path = "/flaky/" + std::to_string(c.failures) + "/" + std::to_string(n) + ".png";
        EXPECT_EQ(pictures.server().count("GET", path), c.gets);
        EXPECT_EQ(fresh.manager->history_size(), c.pictures);
    }
}

TEST_F(ImageManagerTest, TheBudgetsDropTheOldestAndTheNewestStaysCurrent)
{
    std::vector<long long> bytes{0};
    for (int n = 1; n <= 6; ++n)
        bytes.push_back(static_cast<long long>(PictureServer::png(48, 32, n).size()));
    struct Case {
        const char* what;
        int pictures;
        long long budget;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"bytes of the last three", ImageManager::kHistoryLimit, bytes[4] + bytes[5] + bytes[6], {4, 5, 6}},
        {"two pictures", 2, ImageManager::kHistoryByteBudget, {5, 6}},
        {"less than one picture", ImageManager::kHistoryLimit, 1, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Display fresh;
        fresh.manager->set_history_limits_for_testing(c.pictures, c.budget);
        for (int n = 1; n <= 6; ++n) {
            ASSERT_TRUE(fresh.arrive({pictures.picture(n, 48, 32)}));
            // Looking back at the oldest while the next one comes.
            for (int i = 0; i < 6; ++i)
                fresh.manager->show_prev_image();
        }
        std::vector<int> kept;
        long long held = 0;
        for (int i = 0; i < fresh.manager->history_size(); ++i) {
            kept.push_back(PictureServer::number_of(fresh.manager->picture_at(i)));
            held += bytes[static_cast<size_t>(kept.back())];
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(fresh.manager->history_bytes(), held);

        // The oldest the user was looking at went; the newest arrival is current.
        ASSERT_TRUE(fresh.arrive({pictures.picture(7, 48, 32)}));
        EXPECT_EQ(fresh.manager->current_picture_index(), fresh.manager->history_size() - 1);
        EXPECT_EQ(fresh.shown_number(), 7);
        EXPECT_EQ(PictureServer::number_of(fresh.manager->picture_at(fresh.manager->current_picture_index())), 7);
        fresh.manager->show_prev_image();
        if (fresh.manager->history_size() > 1) {
            EXPECT_EQ(fresh.shown_number(), c.kept.back());
        }
    }
}

TEST_F(ImageManagerTest, TheCurrentPictureAndItsNeighboursStayDecodedAndNoOthers)
{
    for (int n = 1; n <= 5; ++n)
        ASSERT_TRUE(d.arrive({pictures.picture(n)}));
    // The newest, and the one before it, which was current a moment ago.
    EXPECT_EQ(d.manager->decoded_positions(), (std::vector<int>{3, 4}));

    // One back: the next one back is decoded ahead, off the GUI thread.
    QSignalSpy decoded(d.manager.get(), &ImageManager::picture_decoded);
    d.manager->show_prev_image();
    EXPECT_EQ(d.shown_number(), 4);
    ASSERT_TRUE(wait_for([&] { return decoded.count() >= 1; }));
    EXPECT_EQ(d.manager->decoded_positions(), (std::vector<int>{2, 3, 4}));

    // Back to the oldest: only it and its neighbour stay.
    for (int i = 0; i < 3; ++i)
        d.manager->show_prev_image();
    EXPECT_EQ(d.shown_number(), 1);
    ASSERT_TRUE(wait_for([&] { return d.manager->decoded_positions() == std::vector<int>{0, 1}; }));
}

TEST_F(ImageManagerTest, RedirectIsFollowed)
{
    ASSERT_TRUE(d.arrive({pictures.url("/moved/5")}));
    EXPECT_EQ(d.shown_number(), 5);
    EXPECT_EQ(pictures.server().count("GET", "/pic/32x24/5.png"), 1u);
}

TEST_F(ImageManagerTest, FailedFetchLeavesHistoryAndDisplayAsTheyWere)
{
    StubServer closed;
    const std::string refused = closed.base_url() + "/gone.png";
    closed.stop();
    const std::pair<std::string, std::string> cases[] = {
        {pictures.url("/missing"), "HTTP 404"},
        {pictures.url("/text"), "the answer is not a picture"},
        {pictures.url("/empty"), "the answer is not a picture"},
        {pictures.picture(9, 9000, 2), "the picture is too large (9000x2)"},
        {pictures.picture(9, 4097, 2), "the picture is too large (4097x2)"},
        {pictures.picture(9, 3, 4097), "the picture is too large (3x4097)"},
        // 312 KB that would decode to 320 MB.
        {pictures.picture16(9, 8192, 4882), "the picture is too large (8192x4882)"},
        {"file:///etc/hostname", "not a web address"},
        {refused, ""},
    };

    ASSERT_TRUE(d.arrive({pictures.picture(1)}));
    ASSERT_TRUE(d.arrive({pictures.picture(2)}));
    d.manager->show_prev_image();
    const QImage before = d.shown().toImage();

    for (const auto& [url, error] : cases) {
        log.clear();
        ASSERT_TRUE(d.fail({url})) << url;
        EXPECT_EQ(error_lines(), 1u) << url;
        const auto lines = log.stdout_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("Error downloading image: " + error), std::string::npos) << lines.back();
        EXPECT_EQ(d.manager->history_size(), 2);
        EXPECT_EQ(d.manager->current_picture_index(), 0);
        EXPECT_EQ(d.shown().toImage(), before);
        EXPECT_FALSE(d.prev_enabled());
        EXPECT_TRUE(d.next_enabled());
    }
}

TEST_F(ImageManagerTest, ResizeKeepsTheShownScaleUntilTheNextDisplay)
{
    Display narrow(320);
    ASSERT_TRUE(narrow.arrive({pictures.picture(7, 1024, 1024)}));
    const QSize small = narrow.shown().size();
    ASSERT_LT(small.width(), 400);

    narrow.window->resize(1000, 520);
    ASSERT_TRUE(wait_for([&] { return narrow.label()->width() > 900; }));
    EXPECT_EQ(narrow.shown().size(), small);

    narrow.manager->display_image();
    EXPECT_EQ(narrow.shown().size(), QSize(400, 400));
}

TEST_F(ImageManagerTest, TheOldestPictureGoesWhenTheHistoryIsFull)
{
    const int limit = ImageManager::kHistoryLimit;
    for (int n = 1; n <= limit + 1; ++n)
        ASSERT_TRUE(d.arrive({pictures.picture(n, 4, 4)})) << n;

    EXPECT_EQ(d.manager->history_size(), limit);
    EXPECT_EQ(PictureServer::number_of(d.manager->picture_at(0)), 2);
    EXPECT_EQ(PictureServer::number_of(d.manager->picture_at(limit - 1)), limit + 1);
    EXPECT_EQ(d.manager->current_picture_index(), limit - 1);
    EXPECT_EQ(d.shown_number(), limit + 1);

    for (int step = 0; step < limit + 5; ++step)
        d.manager->show_prev_image();
    EXPECT_EQ(d.shown_number(), 2);
    EXPECT_FALSE(d.prev_enabled());
}

TEST_F(ImageManagerTest, HungPictureServerDoesNotHoldUpTheClose)
{
    d.manager->fetch_and_display_image(Urls{pictures.url("/hang")});
    ASSERT_TRUE(wait_for([&] { return pictures.server().count("GET", "/hang") == 1; }));
    ASSERT_EQ(d.manager->fetches_in_flight(), 1);

    display.reset(); // the window closes with the fetch in flight

    EXPECT_FALSE(ImageManager::wait_for_fetch_threads(0));
    pictures.server().stop(); // the server gives up; the fetch ends and hands its failure to nobody
    ASSERT_TRUE(ImageManager::wait_for_fetch_threads(20000));
    QTest::qWait(20);
    EXPECT_EQ(error_lines(), 0u);
}

// --- full screen -------------------------------------------------------------

TEST_F(FullScreenTest, NothingOpensWithoutAPicture)
{
    d.manager->toggle_full_screen_image(d.window.get());
    EXPECT_EQ(d.manager->viewer(), nullptr);
    EXPECT_TRUE(d.window->findChildren<FullScreenImageManager*>().isEmpty());
}

TEST_F(FullScreenTest, OpensFramelessFullScreenWithTheUnscaledPicture)
{
    ASSERT_TRUE(d.arrive({pictures.picture(3, 300, 150)}));
    FullScreenImageManager* viewer = open();
    ASSERT_NE(viewer, nullptr);

    EXPECT_TRUE(viewer->isFullScreen());
    EXPECT_TRUE(viewer->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(viewer->isWindow());
    EXPECT_TRUE(viewer->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(viewer->parentWidget(), d.window.get());
    EXPECT_EQ(viewer->pixmap().size(), QSize(300, 150));
    EXPECT_EQ(viewer_number(viewer), 3);
    // Drawn at the size of the screen it stands on, aspect ratio kept.
    const QSize screen = viewer->current_screen()->size();
    const QSize drawn = viewer->image_label()->pixmap(Qt::ReturnByValue).size();
    EXPECT_EQ(drawn, QSize(300, 150).scaled(screen, Qt::KeepAspectRatio));
}

TEST_F(FullScreenTest, EveryWayOfClosingSaysClosedFirstAndAllowsANewViewer)
{
    ASSERT_TRUE(d.arrive({pictures.picture(3)}));
    const std::pair<const char*, std::function<void(FullScreenImageManager*)>> ways[] = {
        {"F", [](FullScreenImageManager* v) { QTest::keyClick(v, Qt::Key_F); }},
        {"Escape", [](FullScreenImageManager* v) { QTest::keyClick(v, Qt::Key_Escape); }},
        {"toggle", [this](FullScreenImageManager*) { d.manager->toggle_full_screen_image(d.window.get()); }},
        {"window system", [](FullScreenImageManager* v) { v->close(); }},
    };
    for (const auto& [way, close] : ways) {
        QPointer<FullScreenImageManager> viewer = open();
        ASSERT_TRUE(viewer) << way;
        bool visible_at_closed = false;
        int closed = 0;
        QObject::connect(viewer, &FullScreenImageManager::closed, [&] {
            ++closed;
            visible_at_closed = viewer && viewer->isVisible();
        });

        QTest::keyClick(viewer, Qt::Key_A);
        EXPECT_EQ(closed, 0) << way;
        EXPECT_TRUE(viewer->isVisible()) << way;

        close(viewer);
        EXPECT_EQ(closed, 1) << way;
        EXPECT_TRUE(visible_at_closed) << way;
        EXPECT_EQ(d.manager->viewer(), nullptr) << way;
        flush_deferred_deletes();
        EXPECT_TRUE(viewer.isNull()) << way;
    }
}

TEST_F(FullScreenTest, ViewerFollowsArrivalsAndSteps)
{
    ASSERT_TRUE(d.arrive({pictures.picture(1)}));
    ASSERT_TRUE(d.arrive({pictures.picture(2)}));
    FullScreenImageManager* viewer = open();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer_number(viewer), 2);

    d.manager->show_prev_image();
    EXPECT_EQ(viewer_number(viewer), 1);
    d.manager->show_next_image();
    EXPECT_EQ(viewer_number(viewer), 2);
    ASSERT_TRUE(d.arrive({pictures.picture(3, 64, 32)}));
    EXPECT_EQ(viewer_number(viewer), 3);
    EXPECT_EQ(viewer->pixmap().size(), QSize(64, 32));
    EXPECT_EQ(PictureServer::number_of(viewer->image_label()->pixmap(Qt::ReturnByValue).toImage()), 3);
}

TEST_F(FullScreenTest, ArrowKeysStepThroughTheHistoryAsPreviousAndNextDo)
{
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(d.arrive({pictures.picture(n)}));
    FullScreenImageManager* viewer = open();
    ASSERT_NE(viewer, nullptr);

    const std::pair<Qt::Key, int> steps[] = {
        {Qt::Key_Left, 2}, {Qt::Key_Left, 1}, {Qt::Key_Left, 1}, {Qt::Key_Right, 2}, {Qt::Key_Right, 3},
        {Qt::Key_Right, 3},
    };
    for (const auto& [key, shown] : steps) {
        QTest::keyClick(viewer, key);
        EXPECT_EQ(viewer_number(viewer), shown) << key;
        EXPECT_EQ(d.shown_number(), shown) << key;
        EXPECT_EQ(d.manager->current_picture_index(), shown - 1) << key;
        EXPECT_EQ(d.prev_enabled(), shown > 1) << key;
        EXPECT_EQ(d.next_enabled(), shown < 3) << key;
    }
    EXPECT_EQ(d.manager->viewer(), viewer);
}

TEST_F(FullScreenTest, ANewPictureFadesInOverTheOldOneAndThenStandsAlone)
{
    ASSERT_TRUE(d.arrive({pictures.picture(1, 300, 150)}));
    FullScreenImageManager* viewer = open();
    ASSERT_NE(viewer, nullptr);
    EXPECT_FALSE(viewer->cross_fade_running()); // the first picture just shows
    EXPECT_FALSE(viewer->fading_label()->isVisible());

    ASSERT_TRUE(d.arrive({pictures.picture(2, 300, 150)}));
    EXPECT_TRUE(viewer->cross_fade_running());
    EXPECT_TRUE(viewer->fading_label()->isVisible());
    EXPECT_EQ(PictureServer::number_of(viewer->fading_label()->pixmap(Qt::ReturnByValue).toImage()), 1);
    EXPECT_EQ(PictureServer::number_of(viewer->image_label()->pixmap(Qt::ReturnByValue).toImage()), 2);
    EXPECT_EQ(viewer->fading_label()->geometry(), viewer->image_label()->rect());

    ASSERT_TRUE(wait_for([&] { return !viewer->cross_fade_running(); },
                         FullScreenImageManager::kCrossFadeMs + 5000));
    EXPECT_FALSE(viewer->fading_label()->isVisible());
    EXPECT_EQ(PictureServer::number_of(viewer->image_label()->pixmap(Qt::ReturnByValue).toImage()), 2);
    EXPECT_EQ(PictureServer::number_of(viewer->grab().toImage()), 2);
}

TEST_F(FullScreenTest, TheViewerIsBlackAroundThePictureInBothThemes)
{
    // A wide picture: bars above and below it on every screen.
    ASSERT_TRUE(d.arrive({pictures.picture(5, 400, 100)}));
    for (const char* theme : {"/main-dark.css", "/main-light.css"}) {
        SCOPED_TRACE(theme);
        QFile file(NavPanel::stylesheet_folder() + theme);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
        FullScreenImageManager* viewer = open();
        ASSERT_NE(viewer, nullptr);
        QApplication::processEvents();
        const QImage drawn = viewer->grab().toImage();
        for (const QPoint at : {QPoint(2, 2), QPoint(drawn.width() / 2, 2), QPoint(drawn.width() - 3, drawn.height() - 3)})
            EXPECT_EQ(drawn.pixelColor(at), QColor(Qt::black)) << at.x() << "," << at.y();
        EXPECT_EQ(PictureServer::number_of(drawn), 5);
        viewer->close();
        flush_deferred_deletes();
    }
    qApp->setStyleSheet(QString());
}

// Runs in a child process on an X server with two screens of different sizes
// (see the next test): the viewer fills the screen its window stands on.
TEST_F(FullScreenTest, DISABLED_ViewerScalesToTheScreenOfTheWindow)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 2);
    ASSERT_TRUE(d.arrive({pictures.picture(4, 1000, 500)}));

    for (QScreen* screen : {screens[1], screens[0]}) {
        d.window->windowHandle()->setScreen(screen);
        d.window->move(screen->geometry().topLeft());
        ASSERT_TRUE(wait_for([&] { return d.window->windowHandle()->screen() == screen; }));

        FullScreenImageManager* viewer = open();
        ASSERT_NE(viewer, nullptr);
        EXPECT_EQ(viewer->current_screen(), screen);
        const QSize drawn = viewer->image_label()->pixmap(Qt::ReturnByValue).size();
        EXPECT_EQ(drawn, QSize(1000, 500).scaled(screen->size(), Qt::KeepAspectRatio)) << screen->size().width();
        d.manager->toggle_full_screen_image(d.window.get());
        flush_deferred_deletes();
    }
}

TEST(FullScreenScreens, ViewerOnTheSecondOfTwoScreens)
{
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24", "-screen", "1",
                        "1280x1024x24"});
    if (!xvfb.waitForStarted(5000))
        GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb.waitForReadyRead(10000));
    const QString display = ":" + QString::fromLatin1(xvfb.readLine()).trimmed();

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", display);
    // The X keyboard library keeps allocations for the life of the process,
    // and hands strndup a length beyond its NUL-terminated strings.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0:strict_string_checks=0");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=FullScreenTest.DISABLED_ViewerScalesToTheScreenOfTheWindow"});
    const bool ended = child.waitForFinished(60000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    xvfb.terminate();
    xvfb.waitForFinished(5000);

    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
