#include "ImageManagerRig.h"

#include "UI/PictureSaver.h"

namespace {

TEST_F(FullScreenTest, SavePictureWritesThePngWithItsPromptIntoTheFolderTheUserPicks)
{
    TempDir home;
    EnvGuard env;
    env.set("HOME", home.path());
    env.unset("XDG_CONFIG_HOME");
    DialogRecorder dialogs;
    Display shown;
    const QString pictures_folder = QDir(QString::fromStdString(home.path())).filePath("Pictures/Lumetto");
    EXPECT_EQ(shown.manager->save_folder(), pictures_folder);

    // The label's context menu and shortcut.
    QAction* save = shown.manager->save_picture_action();
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), ImageManager::kSavePictureText);
    EXPECT_EQ(save->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    EXPECT_TRUE(shown.label()->actions().contains(save));
    EXPECT_EQ(shown.label()->contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_FALSE(save->isEnabled()); // nothing to save yet

    const std::string prompt = "A lighthouse over a stormy sea at dusk, <b>bold</b> & \xE2\x80\x9Cquoted\xE2\x80\x9D";
    shown.manager->fetch_and_display_image(Urls{pictures.picture(31, 64, 48)}, {prompt});
    ASSERT_TRUE(wait_for([&] { return shown.manager->history_size() == 1; }));
    ASSERT_TRUE(shown.arrive({pictures.picture(31, 64, 48), pictures.picture(32)}));
    EXPECT_TRUE(save->isEnabled());
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown.window.get()));

    struct Case {
        const char* what;
        std::function<void()> press;
        QString answer;    // the file the user picks; empty: cancelled
        QString written;   // the file expected, empty for none
        int number;
        QString description;
    };
    const QString elsewhere = QString::fromStdString(home.path()) + "/elsewhere";
    QDir().mkpath(elsewhere);
    const Case cases[] = {
        {"Ctrl+S on the main window, a picture without prompt",
         [&] { QTest::keyClick(shown.window.get(), Qt::Key_S, Qt::ControlModifier); },
         pictures_folder + "/plain.png", pictures_folder + "/plain.png", 32, ""},
        {"the menu entry, a picture with its prompt, a name without suffix",
         [&] {
             shown.manager->show_prev_image();
             save->trigger();
         },
         elsewhere + "/with prompt", elsewhere + "/with prompt.png", 31, QString::fromStdString(prompt)},
        {"cancelled", [&] { save->trigger(); }, "", "", 0, ""},
    };
    QString folder = pictures_folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.clear();
        if (!c.answer.isEmpty())
            dialogs.answer_files({c.answer});
        c.press();
        ASSERT_EQ(dialogs.file_dialogs().size(), 1u);
        const FileDialogRequest& asked = dialogs.file_dialogs()[0];
        EXPECT_EQ(asked.kind, FileDialogRequest::Kind::SaveFile);
        EXPECT_EQ(asked.caption, "Save Picture");
        EXPECT_EQ(asked.parent, shown.window.get());
        EXPECT_EQ(QFileInfo(asked.directory).absolutePath(), folder);
        EXPECT_TRUE(asked.directory.endsWith(".png")) << asked.directory.toStdString();
        EXPECT_TRUE(QDir(folder).exists());
        if (c.written.isEmpty())
            continue;
        QImageReader reader(c.written);
        EXPECT_EQ(reader.format(), "png");
        EXPECT_EQ(reader.text("Description"), c.description);
        const QImage written = reader.read();
        EXPECT_EQ(PictureServer::number_of(written), c.number);
        folder = QFileInfo(c.written).absolutePath();
        EXPECT_EQ(shown.manager->save_folder(), folder);
    }
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList{"with prompt.png"});
    EXPECT_EQ(QDir(pictures_folder).entryList(QDir::Files), QStringList{"plain.png"});

    // From the viewer: its own Ctrl+S, the dialog over it.
    shown.manager->toggle_full_screen_image(shown.window.get());
    FullScreenImageManager* viewer = shown.manager->viewer();
    ASSERT_NE(viewer, nullptr);
    QApplication::setActiveWindow(viewer); // the offscreen platform leaves the main window active
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    dialogs.clear();
    dialogs.answer_files({elsewhere + "/from the viewer.png"});
    QTest::keyClick(viewer, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(dialogs.file_dialogs().size(), 1u);
    EXPECT_EQ(dialogs.file_dialogs()[0].parent, viewer);
    EXPECT_EQ(QImageReader(elsewhere + "/from the viewer.png").text("Description"), QString::fromStdString(prompt));
    EXPECT_EQ(viewer->contextMenuPolicy(), Qt::ActionsContextMenu);

    // A place that cannot be written: the user is told, nothing is left behind.
    dialogs.clear();
    dialogs.answer_files({elsewhere + "/gone/nope.png"});
    EXPECT_FALSE(shown.manager->save_current_picture(viewer));
    ASSERT_EQ(dialogs.titles(), QStringList{"Save Picture"});
    EXPECT_EQ(dialogs.messages()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(dialogs.messages()[0].text_format, Qt::PlainText);
    EXPECT_TRUE(dialogs.messages()[0].text.contains("nope.png")) << dialogs.messages()[0].text.toStdString();
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"from the viewer.png", "with prompt.png"}));
    viewer->close();
    flush_deferred_deletes();
}

} // namespace
