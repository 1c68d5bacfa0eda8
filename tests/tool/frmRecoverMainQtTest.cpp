// The recovery tool's window on the Qt backend under the "offscreen" platform, over the fake
// engine: the open dialog chooses the file, the rows are the engine's captions with their values,
// the bar follows the task's blocks, the caption names the file, and the boxes of the completion
// pass are closed by a timer while the ticks go on. A screenshot of the window in the middle of the
// run is saved in the build folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/gui/guiQtWidgets.h"
#include "platform/rtl/rtlDateTime.h"
#include "tests/platform_gui/guiTestSupport.h"
#include "tests/tool/zfRecoverFakes.h"
#include "tool/frmRecoverMain.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

TEST(RecoverQtWindow, RunShowsStatisticsProgressAndBoxes) {
  const fs::path dir = fs::temp_directory_path() / ("zfRecoverQtTest_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "build.dvl7";
  std::ofstream(file, std::ios::binary) << std::string(8192, '\0');  // as long as the shortest table
  const std::string shot = std::string(ZF_TOOL_SCREENSHOT_DIR) + "/zfRecoverWindow.png";
  fs::remove(shot);

  std::unique_ptr<gui::TApplication> app = gui::test::OffscreenQtApplication();
  TFakeEngine engine;
  engine.Captions = {u"Server engine version", u"Sessions", u"Databases", u"Folders", u"Tables",
                     u"Buffer manager blocks", u"Blocks read", u"Blocks written"};
  engine.Values = {u"3.09.00", u"2", u"2", u"1", u"3", u"4096", u"1843", u"1839"};
  engine.Steps = {{false, 4608, 0}, {false, 4608, 1843}, {false, 4608, 1843}, {true, 4608, 4608}};
  engine.Src.Records = engine.Rec.Records = {{1, 1, 1}, {2, 2, 2}};

  gui::TFormResource resource = zfRecoverFormResource();
  resource.TimerInterval = 20;
  TfrmMain frmMain(*app, engine, resource);
  QWidget* window = gui::QtWindowOf(frmMain.Form());
  ASSERT_NE(window, nullptr);
  auto* tree = window->findChild<QTreeWidget*>();
  auto* bar = window->findChild<QProgressBar*>();
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(bar, nullptr);

  // Answers the dialog with the file and closes each box with OK, from a Qt timer.
  std::vector<QString> boxes;
  int dialogs = 0;
  auto* modal = new QTimer(window);
  QObject::connect(modal, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (auto* d = qobject_cast<QFileDialog*>(w)) {
      ++dialogs;
      d->selectFile(QString::fromStdString(file.string()));
      static_cast<QDialog*>(d)->accept();
    } else if (auto* b = qobject_cast<QMessageBox*>(w)) {
      boxes.push_back(b->text());
      b->button(QMessageBox::Ok)->click();
    }
  });
  modal->start(5);

  // On the third poll the window shows what the second one read.
  std::vector<QString> rows, values;
  int barMax = -1, barValue = -1;
  QString title;
  QImage picture;
  engine.OnPoll = [&](int aPoll) {
    if (aPoll != 3) return;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      rows.push_back(tree->topLevelItem(i)->text(0));
      values.push_back(tree->topLevelItem(i)->text(1));
    }
    barMax = bar->maximum();
    barValue = bar->value();
    title = window->windowTitle();
    picture = gui::test::SaveWindowScreenshot(window, shot);
  };

  EXPECT_EQ(app->Run(), zfRecoverExitSuccess);
  EXPECT_EQ(dialogs, 1);
  std::vector<QString> captions, shownValues;
  for (size_t i = 0; i < engine.Captions.size(); ++i) {
    captions.push_back(QString::fromStdU16String(engine.Captions[i]));
    shownValues.push_back(QString::fromStdU16String(engine.Values[i]));
  }
  EXPECT_EQ(rows, captions);
  EXPECT_EQ(values, shownValues);
  EXPECT_EQ(barMax, 4608);
  EXPECT_EQ(barValue, 1843);
  EXPECT_EQ(title, QString::fromStdString("zfRecover - " + file.string()));
  EXPECT_EQ(boxes, (std::vector<QString>{QString::fromUtf8("Out of 2 records 2 have been recovered and 0 have failed."),
                                         QString::fromUtf8(
                                             "Recover operation has been finalized successfully. Terminating...")}));
  EXPECT_EQ(picture.size(), QSize(744, 572));
  EXPECT_TRUE(fs::exists(shot));
  ASSERT_GE(engine.Journal.size(), 2u);
  EXPECT_EQ(engine.Journal.end()[-2], "name build");
  EXPECT_EQ(engine.Journal.back().rfind("name build_Backup_", 0), 0u) << engine.Journal.back();
  fs::remove_all(dir);
}

// A window run on a file given as its parameter asks nothing and closes itself at its end: its log
// lines go to standard output as a headless run prints them, a result line is boxed only when it
// is a failure or a refusal, and that box is shown before the window goes.
TEST(RecoverQtWindow, AFileGivenShowsTheLinesOnStandardOutputAndARefusalInABox) {
  const fs::path dir = fs::temp_directory_path() / ("zfRecoverQtFileTest_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "build.dvl7";
  std::ofstream(file, std::ios::binary) << std::string(8192, '\0');
  struct TCase {
    fs::path Given;
    int Exit;
    std::vector<std::string> Out;
    std::vector<QString> Boxes;
  } cases[] = {
      {file,
       zfRecoverExitSuccess,
       {"INFO  Trying to recover table " + file.string(), "INFO  Recover operation completed.",
        "INFO  Out of 2 records 2 have been recovered and 0 have failed.", "INFO  Empty table build_Failed has been deleted",
        "INFO  Source table has been renamed to build_Backup_<stamp>", "INFO  Recovered table has been renamed to build",
        "INFO  Recover operation has been finalized successfully. Terminating..."},
       {}},
      {dir / "gone.dvl7",
       zfRecoverExitNoTable,
       {"ERROR Table \"" + (dir / "gone.dvl7").string() + "\" can not be found."},
       {QString::fromStdString("Table \"" + (dir / "gone.dvl7").string() + "\" can not be found.")}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Given.string());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<QString> boxes;
    std::string out;
    int exit = -1;
    {
      std::unique_ptr<gui::TApplication> app = gui::CreateQtApplication({c.Given.string()}, "test_tool");
      TFakeEngine engine;
      engine.Src.Records = engine.Rec.Records = {{1, 1, 1}, {2, 2, 2}};
      gui::TFormResource resource = zfRecoverFormResource();
      resource.TimerInterval = 20;
      TfrmMain frmMain(*app, engine, resource);
      frmMain.Now = [] { return rtl::EncodeDate(2026, 3, 7) + rtl::EncodeTime(9, 5, 4, 0); };
      auto* modal = new QTimer(gui::QtWindowOf(frmMain.Form()));
      QObject::connect(modal, &QTimer::timeout, [&] {
        if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          boxes.push_back(b->text());
          b->button(QMessageBox::Ok)->click();
        }
      });
      modal->start(5);
      testing::internal::CaptureStdout();
      exit = app->Run();
      out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(exit, c.Exit);
    std::vector<std::string> lines;
    for (std::string line; const char ch : out) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (const size_t at = line.find("2026_03_07_09_05_04"); at != std::string::npos) line.replace(at, 19, "<stamp>");
      lines.push_back(line);
      line.clear();
    }
    EXPECT_EQ(lines, c.Out);
    EXPECT_EQ(boxes, c.Boxes);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zf::test
