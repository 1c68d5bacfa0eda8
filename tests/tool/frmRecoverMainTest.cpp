// The recovery tool's window over fakes: every state and path of a recover run, each log line with
// its text and priority, boxes only without parameters, the renames and their stamps, and the exit
// codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "tests/tool/zfRecoverFakes.h"
#include "tool/frmRecoverMain.h"
#include "tool/zfRecoverRenames.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;
using TLine = std::pair<TzfLogPriority, UnicodeString>;

// A folder with the table file "Log.dvl7" (two blocks of zeros, as long as the shortest table) and
// a few files of other extensions.
struct TTableFolder {
  TTableFolder() {
    Path = fs::temp_directory_path() / ("zfRecoverMainTest_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Path);
    fs::create_directories(Path);
    for (const char* n : {"Log.DVL7", "Log.dvl", "Log.dvl7x", "Log"}) std::ofstream(Path / n) << "x";
    std::ofstream(Path / "Log.dvl7", std::ios::binary) << std::string(8192, '\0');
  }
  ~TTableFolder() { fs::remove_all(Path); }
  std::string File(const char* aName) const { return (Path / aName).string(); }
  UnicodeString File16(const char* aName) const { return rtl::u16(File(aName)); }
  fs::path Path;
};

class RecoverWindow : public ::testing::Test {
 protected:
  // The window for these parameters; FormCreate has run.
  TfrmMain& Make(std::vector<std::string> aParams, bool aHeadless = false) {
    Window.reset();
    App = std::make_unique<TFakeApp>(std::move(aParams));
    App->IsHeadless = aHeadless;
    Window = std::make_unique<TfrmMain>(*App, *Eng);
    Window->Now = [] { return rtl::EncodeDate(2026, 3, 7) + rtl::EncodeTime(9, 5, 4, 321); };
    return *Window;
  }
  TFakeForm& Form() { return *App->Form; }
  int Run() { return App->Run(); }
  // A whole run with the file "Log.dvl7" as the parameter.
  int RunOnTable() {
    Make({Folder.File("Log.dvl7")});
    return Run();
  }
  std::vector<UnicodeString> Texts() {
    std::vector<UnicodeString> t;
    for (const auto& l : E().Lines) t.push_back(l.second);
    return t;
  }

  TFakeEngine& E() { return *Eng; }
  // A fresh engine for the next case of a table (the window goes first).
  void Reset() {
    Window.reset();
    App.reset();
    Eng = std::make_unique<TFakeEngine>();
  }

  TTableFolder Folder;
  std::unique_ptr<TFakeEngine> Eng = std::make_unique<TFakeEngine>();
  std::unique_ptr<TFakeApp> App;
  std::unique_ptr<TfrmMain> Window;
};

const UnicodeString kStamp = u"2026_03_07_09_05_04";
const UnicodeString kSuccess = u"Recover operation has been finalized successfully. Terminating...";

TEST_F(RecoverWindow, FormCreateStartsTheEngineAndTheStatistics) {
  TfrmMain& w = Make({});
  EXPECT_TRUE(E().Started);
  EXPECT_EQ(E().LogFileName, rtl::ChangeFileExt(TfrmMain::ProgramPath(), u"") + u"Event.log");
  EXPECT_EQ(w.State(), rsWaiting);
  EXPECT_TRUE(Form().Timer().Enabled());
  EXPECT_FALSE(Form().Released());
  // The form as stored: caption, size, columns, tick, dialog.
  EXPECT_EQ(Form().Caption(), u"zfRecover");
  EXPECT_EQ(Form().Resource.ClientWidth, 744);
  EXPECT_EQ(Form().Resource.ClientHeight, 572);
  EXPECT_EQ(Form().Resource.Columns, (std::vector<UnicodeString>{u"Name", u"Value"}));
  EXPECT_EQ(Form().Resource.TimerInterval, 1000u);
  EXPECT_EQ(Form().Resource.DialogFilter, u"Dravolt 7 Log File (*.dvl7)|*.dvl7");
  EXPECT_EQ(Form().Resource.DialogDefaultExt, u"dvl7");
  // One row per caption with its value.
  ASSERT_EQ(Form().List.Rows.size(), 3u);
  EXPECT_EQ(Form().List.Rows[0], std::make_pair(UnicodeString(u"Sessions"), UnicodeString(u"1")));
  EXPECT_EQ(Form().List.Rows[2], std::make_pair(UnicodeString(u"Blocks read"), UnicodeString(u"30")));
  EXPECT_EQ(Form().List.Depth, 0);
  EXPECT_TRUE(E().Lines.empty());
}

// A changed number of captions rebuilds the rows; their values come with the next refresh.
TEST_F(RecoverWindow, RefreshRebuildsRowsWhenTheCaptionsChange) {
  TfrmMain& w = Make({});
  E().Captions.push_back(u"Folders");
  E().Values = {u"5", u"6", u"7", u"8"};
  w.RefreshStats();
  ASSERT_EQ(Form().List.Count(), 4);
  EXPECT_EQ(Form().List.Caption(3), u"Folders");
  EXPECT_EQ(Form().List.Value(0), u"");
  w.RefreshStats();
  EXPECT_EQ(Form().List.Value(0), u"5");
  EXPECT_EQ(Form().List.Value(3), u"8");
  EXPECT_EQ(Form().List.Depth, 0);
}

// A failure to start the engine is logged, boxed in the window (also with a file given: the window
// closes itself), and ends with code 1 before any tick.
TEST_F(RecoverWindow, EngineStartFailureEndsTheRun) {
  for (bool withFile : {true, false}) {
    SCOPED_TRACE(withFile);
    Reset();
    E().StartError = zfErrDirBusy;
    TfrmMain& w = Make(withFile ? std::vector<std::string>{Folder.File("Log.dvl7")} : std::vector<std::string>{});
    EXPECT_EQ(w.State(), rsEnding);
    EXPECT_TRUE(Form().Released());
    EXPECT_FALSE(Form().Timer().Enabled());
    ASSERT_EQ(E().Lines.size(), 1u);
    EXPECT_EQ(E().Lines[0].first, lpError);
    EXPECT_EQ(E().Lines[0].second.rfind(u"Server engine could not be started: ZofrinDB: ", 0), 0u);
    EXPECT_EQ(Form().Boxes.size(), 1u);
    EXPECT_EQ(Run(), zfRecoverExitFailure);
    EXPECT_EQ(App->Ticks, 0);
    EXPECT_EQ(E().Flushes, 1);
  }
}

// Choosing the file: what is refused, with which line, box and exit code. Nothing reaches the
// engine's database.
TEST_F(RecoverWindow, FileThatIsNoTableFileIsRefused) {
  struct TCase {
    const char* Param;      // nullptr: no parameter, the dialog answers
    bool DialogConfirms;
    const char* DialogFile;
    const char* Expected;   // the line, %s = the full name
  } cases[] = {
      {"missing.dvl7", false, nullptr, "Table \"%s\" can not be found."},
      {nullptr, false, nullptr, "Table \"\" can not be found."},
      {nullptr, true, "gone.dvl7", "Table \"%s\" can not be found."},
      {"Log.DVL7", false, nullptr, "Table \"%s\" can not be recovered: its extension is not \"dvl7\"."},
      {"Log.dvl", false, nullptr, "Table \"%s\" can not be recovered: its extension is not \"dvl7\"."},
      {"Log.dvl7x", false, nullptr, "Table \"%s\" can not be recovered: its extension is not \"dvl7\"."},
      {"Log", false, nullptr, "Table \"%s\" can not be recovered: its extension is not \"dvl7\"."},
      {nullptr, true, "Log.dvl", "Table \"%s\" can not be recovered: its extension is not \"dvl7\"."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Param ? c.Param : c.DialogFile ? c.DialogFile : "(dialog cancelled)");
    Reset();
    Make(c.Param ? std::vector<std::string>{Folder.File(c.Param)} : std::vector<std::string>{});
    Form().Dialog.Confirm = c.DialogConfirms;
    if (c.DialogFile) Form().Dialog.Answer = Folder.File16(c.DialogFile);
    EXPECT_EQ(Run(), zfRecoverExitNoTable);
    const char* shown = c.Param ? c.Param : c.DialogFile;
    const UnicodeString expected = rtl::Format(rtl::u16(c.Expected), {shown ? Folder.File16(shown) : u""});
    EXPECT_EQ(Texts(), std::vector<UnicodeString>{expected});
    EXPECT_EQ(E().Lines[0].first, lpError);
    // A refusal is boxed in the window, with a file given or chosen.
    EXPECT_EQ(Form().Boxes, std::vector<UnicodeString>{expected});
    EXPECT_EQ(Form().Dialog.Calls, c.Param ? 0 : 1);
    EXPECT_EQ(App->Ticks, 1);
    EXPECT_FALSE(E().DbActive);
    EXPECT_TRUE(E().Journal.empty());
    EXPECT_EQ(Window->State(), rsEnding);
    // The same line goes through the application (a headless run prints it).
    EXPECT_EQ(App->Lines, std::vector<UnicodeString>{u"ERROR " + expected});
  }
}

// A file too short to hold a table's header and dictionary (two blocks: 4096 bytes each, or as
// many as a table header at its start gives) is no table to recover: one line, exit code 2,
// nothing reaches the engine. Two whole blocks go on to the recover.
TEST_F(RecoverWindow, FileTooShortToBeATableIsRefused) {
  // A table header's start: signature and block size code.
  const auto header = [](const char* aSignature, uint8_t aCode, size_t aBytes) {
    std::string b(aBytes, '\0');
    b.replace(0, 4, aSignature);
    b[16] = char(aCode);
    return b;
  };
  struct TCase {
    std::string Bytes;
    int32_t Block;  // 0: the file goes on to the recover
  } cases[] = {
      {"x", 4096},
      {std::string(4095, 'x'), 4096},
      {header("ZF!2", 0, 4096), 4096},
      {header("ZF!2", 0, 8191), 4096},
      {header("ZF!2", 0, 8192), 0},
      {header("ZF!1", 1, 16383), 8192},
      {header("ZF!2", 4, 131071), 65536},
      {header("ZF!2", 4, 131072), 0},
      {header("ZF!2", 5, 8191), 4096},   // no valid size code: the smallest block
      {header("XF!2", 4, 8192), 0},      // no table header: the smallest block
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Bytes.size() << " bytes, " << c.Bytes.substr(0, 4));
    Reset();
    std::ofstream(Folder.Path / "Log.dvl7", std::ios::binary | std::ios::trunc) << c.Bytes;
    if (c.Block == 0) {
      EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
      EXPECT_EQ(E().Journal.front(), "recover Log");
      continue;
    }
    EXPECT_EQ(RunOnTable(), zfRecoverExitNoTable);
    const UnicodeString line = rtl::Format(
        u"Table \"%s\" can not be recovered: the file is too short to be a table: its %d bytes are fewer than the two "
        u"blocks of %d bytes that a table's header and dictionary take.",
        {Folder.File16("Log.dvl7"), int32_t(c.Bytes.size()), c.Block});
    EXPECT_EQ(E().Lines, (std::vector<TLine>{{lpError, line}}));
    EXPECT_TRUE(E().Journal.empty());
    EXPECT_FALSE(E().DbActive);
  }
}

// A relative parameter is expanded to a full path; the database opens on its folder and the
// tables get their names from the file name.
TEST_F(RecoverWindow, RelativeParameterIsExpandedAndNamesTheTables) {
  const fs::path cwd = fs::current_path();
  fs::current_path(Folder.Path);
  fs::create_directory(Folder.Path / "sub");  // as for the system, "sub/.." leads up from a folder that is there
  Make({"./sub/../Log.dvl7"});
  const int code = Run();
  fs::current_path(cwd);
  EXPECT_EQ(code, zfRecoverExitSuccess);
  ASSERT_FALSE(E().Journal.empty());
  EXPECT_EQ(E().AliasPath, rtl::u16((Folder.Path / "").string()));
  EXPECT_EQ(Texts().front(), u"Trying to recover table " + Folder.File16("Log.dvl7"));
  EXPECT_EQ(E().Journal.front(), "recover Log");
  EXPECT_EQ(Form().Caption(), u"zfRecover - " + Folder.File16("Log.dvl7"));
}

// A symbolic link (here into another folder, under another name) stands for the real file: the
// database opens on the real file's folder, the tables are named after the real file and made
// beside it, so the link ends up naming the recovered table.
TEST_F(RecoverWindow, SymbolicLinkIsResolvedToTheRealFile) {
  const fs::path links = Folder.Path / "links";
  fs::create_directories(links);
  fs::create_symlink(Folder.Path / "Log.dvl7", links / "Alias.dvl7");
  fs::create_symlink(links / "Alias.dvl7", links / "Chain.dvl7");  // a link to a link
  for (const char* link : {"Alias.dvl7", "Chain.dvl7"}) {
    SCOPED_TRACE(link);
    Reset();
    Make({(links / link).string()});
    EXPECT_EQ(Run(), zfRecoverExitSuccess);
    EXPECT_EQ(E().AliasPath, rtl::u16((Folder.Path / "").string()));
    EXPECT_EQ(Texts().front(), u"Trying to recover table " + Folder.File16("Log.dvl7"));
    ASSERT_FALSE(E().Journal.empty());
    EXPECT_EQ(E().Journal.front(), "recover Log");
    EXPECT_EQ(E().Rec.Name, u"Log");
  }
  // A link whose target is gone is no table file.
  fs::create_symlink(Folder.Path / "Gone.dvl7", links / "Dangling.dvl7");
  Reset();
  Make({(links / "Dangling.dvl7").string()});
  EXPECT_EQ(Run(), zfRecoverExitNoTable);
  EXPECT_TRUE(E().Journal.empty());
  // Nor is a name that goes up from a link that leads nowhere: the system opens no file by it,
  // though with the ".." dropped by its text it would read as the table beside the link.
  fs::create_symlink(Folder.Path / "nowhere" / "logs", Folder.Path / "cur");
  Reset();
  Make({(Folder.Path / "cur" / ".." / "Log.dvl7").string()});
  EXPECT_EQ(Run(), zfRecoverExitNoTable);
  EXPECT_TRUE(E().Journal.empty());
}

TEST_F(RecoverWindow, FailureToStartTheRecoverEndsTheRun) {
  struct TCase {
    bool DbFails;
    bool WithFile;
  } cases[] = {{true, true}, {false, true}, {false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.DbFails << c.WithFile);
    Reset();
    (c.DbFails ? E().OpenDbError : E().RecoverError) = zfErrNoSuchTable;
    Make(c.WithFile ? std::vector<std::string>{Folder.File("Log.dvl7")} : std::vector<std::string>{});
    Form().Dialog.Confirm = true;
    Form().Dialog.Answer = Folder.File16("Log.dvl7");
    EXPECT_EQ(Run(), zfRecoverExitFailure);
    ASSERT_EQ(E().Lines.size(), 3u);
    EXPECT_EQ(E().Lines[0], TLine(lpInfo, u"Trying to recover table " + Folder.File16("Log.dvl7")));
    EXPECT_EQ(E().Lines[1].first, lpError);
    EXPECT_EQ(E().Lines[1].second,
              u"Recover operation could not be initiated: ZofrinDB: Table does not exist. [$2728/10024]");
    EXPECT_EQ(E().Lines[2], TLine(lpWarn, u"The source table is kept as Log"));
    EXPECT_EQ(Form().Boxes.size(), 1u);
    EXPECT_EQ(Form().Caption(), u"zfRecover");
    EXPECT_FALSE(Window->TaskRunning());
    EXPECT_EQ(App->Ticks, 1);
  }
}

// Every record recovered, none failed: the counts line is INFO, the empty failed table is deleted,
// the source kept as backup and the recovered table takes its name.
TEST_F(RecoverWindow, CompleteRecoverRenamesTheTables) {
  E().Src.Records = E().Rec.Records = {{1, 1, 1}, {2, 2, 2}};
  E().Values = {u"1", u"1", u"7"};
  EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
  const std::vector<TLine> expected = {
      {lpInfo, u"Trying to recover table " + Folder.File16("Log.dvl7")},
      {lpInfo, u"Recover operation completed."},
      {lpInfo, u"Out of 2 records 2 have been recovered and 0 have failed."},
      {lpInfo, u"Empty table Log_Failed has been deleted"},
      {lpInfo, u"Source table has been renamed to Log_Backup_" + kStamp},
      {lpInfo, u"Recovered table has been renamed to Log"},
      {lpInfo, kSuccess},
  };
  EXPECT_EQ(E().Lines, expected);
  const TJournal journal = {"recover Log",
                            "task freed",
                            "count Source",
                            "open Failed",
                            "open Recovered",
                            "option INSERT_OPTIONS_SETDEFAULT=False Recovered",
                            "close Failed",
                            "close Recovered",
                            "sync Log_Recovered",
                            "check Log_Failed",
                            "delete Failed",
                            "rename Log_Backup_" + rtl::u8(kStamp) + " Source",
                            "rename Log Recovered",
                            "name Log",
                            "name Log_Backup_" + rtl::u8(kStamp)};
  EXPECT_EQ(E().Journal, journal);
  EXPECT_EQ(E().AliasPath, rtl::u16((Folder.Path / "").string()));
  EXPECT_TRUE(Form().Boxes.empty());  // a parameter was given
  EXPECT_EQ(App->Ticks, 4);           // the first tick, then three polls
  EXPECT_EQ(Form().Bar.Max(), 10);
  EXPECT_EQ(Form().Bar.Position(), 10);
  EXPECT_EQ(Form().List.Value(2), u"7");
  EXPECT_EQ(Window->State(), rsEnding);
  EXPECT_FALSE(Form().Timer().Enabled());
  EXPECT_EQ(E().Flushes, 1);
  // Each line also went through the application, with its priority.
  ASSERT_EQ(App->Lines.size(), expected.size());
  EXPECT_EQ(App->Lines[2], u"INFO  Out of 2 records 2 have been recovered and 0 have failed.");
}

// The names of the backup and of the failed table are chosen at the first tick, before the walk:
// the stamp of that time, or, where a file of the folder bears either name already (a run in the
// same second, a file in another letter case or of another extension), the first later second
// whose two names are free.
TEST_F(RecoverWindow, BackupAndFailedNamesAreFreeBeforeTheWalk) {
  struct TCase {
    std::vector<const char*> Files;  // in the folder before the run
    int Hour, Minute, Second;        // the time of the first tick (2026-03-07)
    const char16_t* Stamp;
  } cases[] = {
      {{}, 9, 5, 4, u"2026_03_07_09_05_04"},
      {{"Log_Backup_2026_03_07_09_05_04.dvl7"}, 9, 5, 4, u"2026_03_07_09_05_05"},
      {{"log_failed_2026_03_07_09_05_04.DVL7", "Log_Backup_2026_03_07_09_05_05.blb"}, 9, 5, 4, u"2026_03_07_09_05_06"},
      {{"Log_Backup_2026_03_07_09_05_04x.dvl7", "Log_Backup_2026_03_07_09_05_04"}, 9, 5, 4, u"2026_03_07_09_05_04"},
      {{"Log_Backup_2026_03_07_23_59_59.dvl7"}, 23, 59, 59, u"2026_03_08_00_00_00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Stamp));
    Reset();
    for (const auto& e : fs::directory_iterator(Folder.Path))
      if (e.path().filename().string().find('_') != std::string::npos) fs::remove(e.path());
    for (const char* f : c.Files) std::ofstream(Folder.Path / f) << "x";
    E().Src.Records = {{1, 1, 1}, {2, 2, 2}};
    E().Rec.Records = {{1, 1, 1}};
    E().Fail.Records = {{2, 2, 2}};
    E().Rec.RefusePost = [](const TFakeTable::TRecord&) { return true; };
    Make({Folder.File("Log.dvl7")});
    size_t journalAtNow = 99;
    Window->Now = [&] {
      journalAtNow = E().Journal.size();
      return rtl::EncodeDate(2026, 3, 7) + rtl::EncodeTime(c.Hour, c.Minute, c.Second, 999);
    };
    EXPECT_EQ(Run(), zfRecoverExitSuccess);
    EXPECT_EQ(journalAtNow, 0u) << "the time is read before the recover starts";
    EXPECT_EQ(E().Fail.Name, u"Log_Failed_" + UnicodeString(c.Stamp));
    EXPECT_EQ(E().Src.Name, u"Log_Backup_" + UnicodeString(c.Stamp));
    EXPECT_EQ(E().Lines.back(), TLine(lpInfo, kSuccess));
  }
}

// Without parameters the file comes from the dialog and the boxed lines are shown; ticks during a
// box only refresh the statistics (the task is gone).
TEST_F(RecoverWindow, WithoutParametersTheDialogAsksAndBoxesShow) {
  E().Src.Records = E().Rec.Records = {{1, 1, 1}};
  Make({});
  Form().Dialog.Confirm = true;
  Form().Dialog.Answer = Folder.File16("Log.dvl7");
  int ticksInBoxes = 0, polls = 0;
  E().OnPoll = [&](int) { ++polls; };
  Form().WhileBoxOpen = [&] {
    E().Values = {u"9", u"9", u"9"};
    Form().Timer().OnTimer();
    ++ticksInBoxes;
  };
  EXPECT_EQ(Run(), zfRecoverExitSuccess);
  EXPECT_EQ(Form().Boxes, (std::vector<UnicodeString>{u"Out of 1 records 1 have been recovered and 0 have failed.", kSuccess}));
  EXPECT_EQ(ticksInBoxes, 2);
  EXPECT_EQ(Form().List.Value(0), u"9");
  // Three polls before the boxes; the ticks in the boxes asked nothing more, and the completion
  // pass ran once.
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(std::count(E().Journal.begin(), E().Journal.end(), "rename Log Recovered"), 1);
}

// Failed records are copied back field by field (read-only fields skipped), all in one transaction
// (fewer than 256), each in a level of its own; one that cannot be posted is cancelled, its level
// rolled back, and not counted; the failed table keeps all and is renamed with the stamp. A record
// is refused by the engine (a key violation, say) or by the dataset's own check before the engine
// (a required field without a value: no engine code), alike.
TEST_F(RecoverWindow, FailedRecordsAreCopiedBack) {
  for (const bool byTheDataset : {false, true}) {
    SCOPED_TRACE(byTheDataset ? "refused by the dataset" : "refused by the engine");
    Reset();
    E().Src.Records = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}};
    E().Rec.Records = {{1, 1, 1}, {2, 2, 2}};
    E().Fail.Records = {{3, 30, 300}, {4, 40, 400}, {5, 50, 500}};
    E().Rec.ReadOnly = {false, true, false};
    E().Rec.RefusePost = [](const TFakeTable::TRecord& r) { return r[0] == 4; };
    if (byTheDataset) E().Rec.PostText = u"Field 'Name' must have a value";
    EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
    EXPECT_EQ(E().Rec.Records, (std::vector<TFakeTable::TRecord>{{1, 1, 1}, {2, 2, 2}, {3, -1, 300}, {5, -1, 500}}));
    EXPECT_EQ(E().Fail.Records.size(), 3u);
    const std::vector<TLine> expected = {
        {lpInfo, u"Trying to recover table " + Folder.File16("Log.dvl7")},
        {lpInfo, u"Recover operation completed."},
        {lpWarn, u"Out of 5 records 2 have been recovered and 3 have failed."},
        {lpInfo, u"2 failed records could be added back to recovered records."},
        {lpWarn, u"Failed table has been renamed to Log_Failed_" + kStamp},
        {lpInfo, u"Source table has been renamed to Log_Backup_" + kStamp},
        {lpInfo, u"Recovered table has been renamed to Log"},
        {lpInfo, kSuccess},
    };
    EXPECT_EQ(E().Lines, expected);
    EXPECT_EQ(std::count(E().Journal.begin(), E().Journal.end(), "cancel Recovered"), 1);
    EXPECT_EQ(std::count(E().Journal.begin(), E().Journal.end(), "start"), 1);
    EXPECT_EQ(std::count(E().Journal.begin(), E().Journal.end(), "commit"), 1);
    EXPECT_TRUE(E().Levels.empty());
    EXPECT_NE(std::find(E().Journal.begin(), E().Journal.end(), "rename Log_Failed_" + rtl::u8(kStamp) + " Failed"),
              E().Journal.end());
    // The bar counted the failed records put in (stepped before each post).
    EXPECT_EQ(Form().Bar.Max(), 3);
    EXPECT_EQ(Form().Bar.Position(), 3);
  }
}

// Failed records that lost a memo or BLOB the walk could not read whole (the task names them by
// their place in the failed table) are counted in the counts line, and those put back in the
// put-back line; one the table refuses, or one of a group whose commit never came, is not counted
// as put back. The failed table keeps them all.
TEST_F(RecoverWindow, RecordsThatLostABlobAreCountedWhereTheyComeBack) {
  Reset();
  E().Src.Records = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}};
  E().Rec.Records = {{1, 1, 1}};
  E().Fail.Records = {{2, 20, 200}, {3, 30, 300}, {4, 40, 400}, {5, 50, 500}};
  E().LostBlobs = {1, 3, 4};  // the failed records 2, 4 and 5; 4 is refused
  E().Rec.RefusePost = [](const TFakeTable::TRecord& r) { return r[0] == 4; };
  EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
  EXPECT_EQ(E().Rec.Records,
            (std::vector<TFakeTable::TRecord>{{1, 1, 1}, {2, 20, 200}, {3, 30, 300}, {5, 50, 500}}));
  EXPECT_EQ(E().Fail.Records.size(), 4u);
  ASSERT_GE(E().Lines.size(), 5u);
  // The counts line stays the system's own text; the count of its own is a line apart.
  EXPECT_EQ(E().Lines[2], TLine(lpWarn, u"Out of 5 records 1 have been recovered and 4 have failed."));
  EXPECT_EQ(E().Lines[3], TLine(lpWarn, u"3 of the failed records lost a memo or BLOB that could not be read whole."));
  // So is the put-back line; the records that came back without their memo are a line apart.
  ASSERT_GE(E().Lines.size(), 6u);
  EXPECT_EQ(E().Lines[4], TLine(lpInfo, u"3 failed records could be added back to recovered records."));
  EXPECT_EQ(E().Lines[5], TLine(lpWarn, u"2 of the records added back came back without a memo or BLOB they had (the "
                                        u"failed table keeps them)."));
  EXPECT_EQ(E().Lines.back(), TLine(lpInfo, kSuccess));
}

// Memos and BLOBs the task doubts (they may be another record's) stay in the failed table; the
// record comes back without them, its other fields whole, and is counted with the records that
// came back without a memo or BLOB. A record that both lost one and has one doubted counts once.
TEST_F(RecoverWindow, DoubtedBlobsStayInTheFailedTableAndTheirRecordsComeBackWithoutThem) {
  Reset();
  E().Src.Records = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
  E().Rec.Records = {{1, 1, 1}};
  E().Fail.Records = {{2, 20, 200}, {3, 30, 300}, {4, 40, 400}};
  E().Doubted = {{1, 2}, {3, 1}, {3, 2}};  // the failed records 2 (field 2) and 4 (fields 1 and 2)
  E().LostBlobs = {3};
  EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
  EXPECT_EQ(E().Rec.Records,
            (std::vector<TFakeTable::TRecord>{{1, 1, 1}, {2, 20, -1}, {3, 30, 300}, {4, -1, -1}}));
  EXPECT_EQ(E().Fail.Records, (std::vector<TFakeTable::TRecord>{{2, 20, 200}, {3, 30, 300}, {4, 40, 400}}));
  ASSERT_GE(E().Lines.size(), 7u);
  EXPECT_EQ(E().Lines[3], TLine(lpWarn, u"1 of the failed records lost a memo or BLOB that could not be read whole."));
  EXPECT_EQ(E().Lines[4], TLine(lpWarn, u"3 memos or BLOBs of failed records may be another record's: a commit "
                                        u"that did not reach the disk whole may have given their place to another "
                                        u"record (the failed table keeps them)."));
  EXPECT_EQ(E().Lines[5], TLine(lpInfo, u"3 failed records could be added back to recovered records."));
  EXPECT_EQ(E().Lines[6], TLine(lpWarn, u"2 of the records added back came back without a memo or BLOB they had (the "
                                        u"failed table keeps them)."));
  EXPECT_EQ(E().Lines.back(), TLine(lpInfo, kSuccess));
}

// Slots that held no record that could be read back stay in the failed table: never put back, and
// counted on a line of their own after the counts line.
TEST_F(RecoverWindow, SlotsThatHeldNoRecordAreNeverPutBackAndCountedApart) {
  Reset();
  E().Src.Records = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
  E().Rec.Records = {{1, 1, 1}};
  E().Fail.Records = {{2, 20, 200}, {0, 0, 0}, {4, 40, 400}};
  E().Untrusted = {2};  // the failed record {0, 0, 0}
  EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
  EXPECT_EQ(E().Rec.Records, (std::vector<TFakeTable::TRecord>{{1, 1, 1}, {2, 20, 200}, {4, 40, 400}}));
  EXPECT_EQ(E().Fail.Records.size(), 3u);
  ASSERT_GE(E().Lines.size(), 5u);
  EXPECT_EQ(E().Lines[2], TLine(lpWarn, u"Out of 4 records 1 have been recovered and 3 have failed."));
  EXPECT_EQ(E().Lines[3], TLine(lpWarn, u"1 slots of damaged blocks held no record that could be read back; the "
                                        u"failed table keeps them"));
  EXPECT_EQ(E().Lines[4], TLine(lpInfo, u"2 failed records could be added back to recovered records."));
  EXPECT_EQ(E().Lines.back(), TLine(lpInfo, kSuccess));
}

// The counts line is INFO only when all records were recovered and none failed. A source count
// below the records recovered plus failed is no count (every one of them is a record of the
// source): the line says the number is unknown, and the line before says why. A count above them
// is followed by the line saying how many records no block gave back.
TEST_F(RecoverWindow, CountsLinePriority) {
  struct TCase {
    size_t S, R, F;
    TzfLogPriority Priority;
    bool Counted;
  } cases[] = {{3, 3, 0, lpInfo, true},  {0, 0, 0, lpInfo, true},  {3, 2, 0, lpWarn, true}, {3, 2, 1, lpWarn, true},
               {3, 4, 0, lpWarn, false}, {3, 3, 1, lpWarn, false}, {0, 1, 0, lpWarn, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.S << " " << c.R << " " << c.F);
    Reset();
    E().Src.Records.assign(c.S, {1, 1, 1});
    E().Rec.Records.assign(c.R, {1, 1, 1});
    E().Fail.Records.assign(c.F, {2, 2, 2});
    E().Rec.RefusePost = [](const TFakeTable::TRecord&) { return true; };
    EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
    if (c.Counted) {
      EXPECT_EQ(E().Lines.at(2),
                TLine(c.Priority, rtl::Format(u"Out of %d records %d have been recovered and %d have failed.",
                                              {int(c.S), int(c.R), int(c.F)})));
      // What the table counted and no block gave back is a line of its own.
      const TLine unfound(lpWarn, rtl::Format(u"%d of the records the table counted were found in no block the walk "
                                              u"could read.",
                                              {int(c.S - c.R - c.F)}));
      EXPECT_EQ(E().Lines.at(3) == unfound, c.S > c.R + c.F) << rtl::u8(E().Lines.at(3).second);
    } else {
      EXPECT_EQ(E().Lines.at(2),
                TLine(lpWarn, rtl::Format(u"Source table Log could not be counted: its stored record count %d is below "
                                          u"the %d records recovered and failed",
                                          {int(c.S), int(c.R + c.F)})));
      EXPECT_EQ(E().Lines.at(3),
                TLine(lpWarn, rtl::Format(u"Out of an unknown number of records %d have been recovered and %d have failed.",
                                          {int(c.R), int(c.F)})));
    }
  }
}

// A damaged source that cannot be opened or counted: its count is unknown, and the recovered
// table still takes its name.
TEST_F(RecoverWindow, SourceThatCannotBeCountedDoesNotStopTheRenames) {
  for (bool openFails : {true, false}) {
    SCOPED_TRACE(openFails);
    Reset();
    E().Rec.Records = {{1, 1, 1}};
    (openFails ? E().Src.OpenError : E().Src.CountError) = zfErrKeyViol;
    EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
    ASSERT_EQ(E().Lines.size(), 8u);
    EXPECT_EQ(E().Lines[2].first, lpWarn);
    EXPECT_EQ(E().Lines[2].second.rfind(u"Source table Log could not be counted: ZofrinDB: ", 0), 0u);
    EXPECT_EQ(E().Lines[3],
              TLine(lpWarn, u"Out of an unknown number of records 1 have been recovered and 0 have failed."));
    EXPECT_EQ(E().Lines[5], TLine(lpInfo, u"Source table has been renamed to Log_Backup_" + kStamp));
    EXPECT_EQ(E().Lines[6], TLine(lpInfo, u"Recovered table has been renamed to Log"));
    EXPECT_FALSE(E().Src.Active);
    EXPECT_EQ(E().Src.Name, u"Log_Backup_" + kStamp);
  }
}

// A task that ends with an error, and a status that cannot be read: logged, no table opened or
// renamed, the task freed, exit code 1. The message is the task's own text.
TEST_F(RecoverWindow, TaskFailureTakesTheErrorPath) {
  struct TCase {
    TFakeTask::TStep Last;
    const char16_t* Line;
  } cases[] = {
      {{true, 10, 6, zfErrFileLocked, u"Block 6 of Log.dvl7 is locked"},
       u"Recover operation terminated with error: ZofrinDB: Block 6 of Log.dvl7 is locked [$2805/10245]"},
      {{true, 10, 6, zfErrUpdateAborted, u""}, u"Recover operation terminated with error: ZofrinDB: Update aborted. [$3306/13062]"},
      {{false, 0, 0, 0, u"", zfErrFileLocked}, u"Task status could not be queried: ZofrinDB: status lost [$2805/10245]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Line));
    Reset();
    E().Steps = {{false, 10, 2}, c.Last};
    for (bool withFile : {true, false}) {
      E().Journal.clear();
      E().Lines.clear();
      E().DbActive = false;
      Make(withFile ? std::vector<std::string>{Folder.File("Log.dvl7")} : std::vector<std::string>{});
      Form().Dialog.Confirm = true;
      Form().Dialog.Answer = Folder.File16("Log.dvl7");
      EXPECT_EQ(Run(), zfRecoverExitFailure);
      // A task that ended says the source is kept (its partial tables are gone, or were never
      // made: no files here); a status that cannot be read says nothing more.
      const bool ended = c.Last.Answer == 0;
      ASSERT_EQ(E().Lines.size(), ended ? 3u : 2u);
      EXPECT_EQ(E().Lines[1], TLine(lpError, c.Line));
      if (ended) {
        EXPECT_EQ(E().Lines[2], TLine(lpWarn, u"The source table is kept as Log"));
      }
      EXPECT_EQ(Form().Boxes, std::vector<UnicodeString>{c.Line});
      EXPECT_EQ(E().Journal, (TJournal{"recover Log", "task freed"}));
      EXPECT_FALSE(Window->TaskRunning());
      EXPECT_FALSE(Form().Timer().Enabled());
      EXPECT_EQ(App->Ticks, 3);
    }
  }
}

// A task that ended with an error made partial tables (here their files are in the folder once the
// task runs): both are deleted, the source kept; a table that cannot be deleted is named with the
// reason.
TEST_F(RecoverWindow, TaskFailureDeletesThePartialTables) {
  for (const uint32_t deleteError : {0u, zfErrFileLocked}) {
    SCOPED_TRACE(deleteError);
    Reset();
    E().Steps = {{true, 10, 6, zfErrWriteErr, u"disk full"}};
    E().Fail.DeleteError = deleteError;
    Make({Folder.File("Log.dvl7")});
    for (const char* n : {"Log_Recovered.dvl7", "Log_Failed.dvl7"}) fs::remove(Folder.Path / n);
    App->BeforeTick = [&](int aTick) {
      if (aTick == 1)
        for (const char* n : {"Log_Recovered.dvl7", "Log_Failed.dvl7"}) std::ofstream(Folder.Path / n) << "x";
    };
    EXPECT_EQ(Run(), zfRecoverExitFailure);
    ASSERT_EQ(E().Lines.size(), 5u);
    EXPECT_EQ(E().Lines[1], TLine(lpError, u"Recover operation terminated with error: ZofrinDB: disk full [$2402/9218]"));
    EXPECT_EQ(E().Lines[2], TLine(lpWarn, u"The source table is kept as Log"));
    EXPECT_EQ(E().Lines[3], TLine(lpInfo, u"Partial table Log_Recovered has been deleted"));
    if (deleteError) {
      EXPECT_EQ(E().Lines[4].second.rfind(u"Partial table Log_Failed could not be deleted and is kept: ZofrinDB: ", 0), 0u)
          << rtl::u8(E().Lines[4].second);
    } else {
      EXPECT_EQ(E().Lines[4], TLine(lpInfo, u"Partial table Log_Failed has been deleted"));
    }
    EXPECT_EQ(E().Journal, (TJournal{"recover Log", "task freed", "delete Recovered", "delete Failed"}));
  }
}

// A put-back refused for anything but the record itself (a write failure, a broken transaction,
// ...) stops at once and takes back the records of its group (256 to a transaction) that were not
// committed yet: the line before the error says how many records the recovered table holds
// beyond those recovered, and the pass ends on the error path with every table named; nothing is
// renamed. A refusal of the record itself (here the last but one) takes back that record only.
TEST_F(RecoverWindow, PutBackThatFailsForAnythingButTheRecordStops) {
  struct TCase {
    uint32_t Code;
    int FailingPost;   // the failed record (its first field) whose post fails with Code; 0: none
    int FailingCommit; // the transaction whose commit fails with Code; 0: none
    int PutBack;
  } cases[] = {
      {zfErrWriteErr, 3, 0, 0},           {zfErrTransactionCorrupt, 3, 0, 0}, {zfErrTableOpen, 3, 0, 0},
      {zfErrNoMemory, 3, 0, 0},           {zfErrWriteErr, 259, 0, 256},       {zfErrWriteErr, 0, 1, 0},
      {zfErrWriteErr, 0, 2, 256},         {zfErrWriteErr, 257, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Code << " post " << c.FailingPost << " commit " << c.FailingCommit);
    Reset();
    E().Rec.Records = {{0, 0, 0}};
    for (int k = 2; k <= 301; ++k) E().Fail.Records.push_back({k, k, k});
    E().Src.Records = E().Rec.Records;
    E().Src.Records.insert(E().Src.Records.end(), E().Fail.Records.begin(), E().Fail.Records.end());
    E().Rec.RefusePost = [&](const TFakeTable::TRecord& r) {
      E().Rec.PostError = r[0] == c.FailingPost ? c.Code : zfErrKeyViol;
      return r[0] == c.FailingPost || r[0] == 300;
    };
    E().CommitError = c.FailingCommit ? c.Code : 0;
    E().CommitFails = c.FailingCommit;
    EXPECT_EQ(RunOnTable(), zfRecoverExitFailure);
    const std::vector<TLine> tail = {
        {lpWarn, rtl::Format(u"%d of 300 failed records had been added back to recovered records when adding back "
                             u"failed.",
                             {c.PutBack})},
        {lpError, u"Finalization of recover operation could not be completed: " + EzfBaseException(c.Code).Message()},
        {lpWarn, u"The source table is kept as Log"},
        {lpWarn, u"The recovered table is kept as Log_Recovered"},
        {lpWarn, u"The failed table is kept as Log_Failed"},
    };
    ASSERT_EQ(E().Lines.size(), 3 + tail.size());
    EXPECT_EQ(std::vector<TLine>(E().Lines.begin() + 3, E().Lines.end()), tail);
    EXPECT_EQ(E().Rec.Records.size(), size_t(1 + c.PutBack));
    EXPECT_TRUE(E().Levels.empty()) << "every level started is ended";
    EXPECT_EQ(E().Fail.Records.size(), 300u);
    for (const std::string& j : E().Journal) EXPECT_NE(j.rfind("rename ", 0), 0u) << j;
  }
}

// A dataset's error without an engine code is a record's refusal only from its post (its check of
// the record's values): one raised anywhere else (a dataset that cannot be written) is no record's
// and stops the put-back, which does not report the records as put back.
TEST_F(RecoverWindow, ADatasetErrorOutsideThePostStopsThePutBack) {
  E().Rec.Records = {{1, 1, 1}};
  E().Fail.Records = {{2, 2, 2}, {3, 3, 3}};
  E().Src.Records = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  E().Rec.InsertText = u"Cannot modify a read-only dataset";
  EXPECT_EQ(RunOnTable(), zfRecoverExitFailure);
  const std::vector<TLine> tail = {
      {lpWarn, u"0 of 2 failed records had been added back to recovered records when adding back failed."},
      {lpError, u"Finalization of recover operation could not be completed: Cannot modify a read-only dataset"},
      {lpWarn, u"The source table is kept as Log"},
      {lpWarn, u"The recovered table is kept as Log_Recovered"},
      {lpWarn, u"The failed table is kept as Log_Failed"},
  };
  ASSERT_EQ(E().Lines.size(), 3 + tail.size());
  EXPECT_EQ(std::vector<TLine>(E().Lines.begin() + 3, E().Lines.end()), tail);
  EXPECT_EQ(E().Fail.Records.size(), 2u);
}

// Closing: refused while the task runs (which is cancelled, and the next tick ends the run with the
// cancel's lines, no error: the user asked), refused during the completion pass, accepted while
// waiting for the first tick. A task past the point where it can stop ends without an error: its
// tables go all the same, as the cancel's line said, and nothing is renamed.
TEST_F(RecoverWindow, CloseRequestsFollowTheState) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "the task stops" : "the task was past stopping");
    Reset();
    E().Steps = {{false, 100, 1}, {false, 100, 50}, {true, 100, 100}};
    Make({Folder.File("Log.dvl7")});
    std::vector<bool> answers;
    App->BeforeTick = [&](int aTick) {
      if (aTick != 2) return;
      E().Task->CancelTakes = takes;
      answers.push_back(Form().CloseRequest());
    };
    EXPECT_EQ(Run(), zfRecoverExitFailure);
    EXPECT_EQ(answers, std::vector<bool>{false});
    ASSERT_GE(E().Lines.size(), 4u);
    EXPECT_EQ(E().Lines.at(1), TLine(lpWarn, u"Recover operation cancelled on request (the window closed, or an "
                                             u"interrupt): the walk stops and the source table is not changed."));
    EXPECT_EQ(E().Lines.at(2), TLine(lpWarn, u"The source table is kept as Log"));
    EXPECT_EQ(E().Lines.back(), TLine(lpWarn, u"Recover operation has been cancelled."));
    for (const TLine& l : E().Lines) EXPECT_NE(l.first, lpError) << rtl::u8(l.second);
    EXPECT_TRUE(Form().Boxes.empty());
    EXPECT_EQ(E().Journal, (TJournal{"recover Log", "task cancel", "task freed"}));
  }

  // Waiting: the close is accepted; nothing was started, so the run did not succeed, and one line
  // says so (a SIGINT or SIGTERM of a headless run before its first tick takes this road).
  Reset();
  Make({Folder.File("Log.dvl7")});
  App->BeforeTick = [&](int) { EXPECT_TRUE(Form().CloseRequest()); };
  EXPECT_EQ(Run(), zfRecoverExitFailure);
  EXPECT_TRUE(E().Journal.empty());
  EXPECT_EQ(E().Lines,
            (std::vector<TLine>{{lpWarn, u"Recover operation was cancelled before it started: nothing has been changed."}}));
  EXPECT_TRUE(Form().Boxes.empty());
  EXPECT_EQ(E().Flushes, 1);

  // Completion pass: a close during its first box is refused and the pass ends normally.
  Reset();
  E().Src.Records = E().Rec.Records = {{1, 1, 1}};
  Make({});
  Form().Dialog.Confirm = true;
  Form().Dialog.Answer = Folder.File16("Log.dvl7");
  std::vector<bool> answers;
  Form().WhileBoxOpen = [&] {
    if (answers.empty()) answers.push_back(Form().CloseRequest());
  };
  EXPECT_EQ(Run(), zfRecoverExitSuccess);
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(E().Lines.back(), TLine(lpInfo, kSuccess));
}

// A source the engine cannot rename because its dictionary or index header cannot be read has its
// files moved as the recovered table's dictionary names them, and the recovered table still takes
// its name.
TEST_F(RecoverWindow, SourceTheEngineCannotReadIsMovedByItsFiles) {
  for (const uint32_t code : {zfErrFileCorrupt, zfErrHeaderCorrupt, zfErrIndexCorrupt, zfErrNotAnIndexBlock,
                              zfErrNotAStreamBlock, zfErrCantOpenFile}) {
    SCOPED_TRACE(code);
    Reset();
    E().Src.Records = E().Rec.Records = {{1, 1, 1}};
    E().Src.RenameError = code;
    EXPECT_EQ(RunOnTable(), zfRecoverExitSuccess);
    EXPECT_EQ(E().Lines[4].first, lpWarn);
    EXPECT_EQ(E().Lines[4].second.rfind(u"Source table Log could not be renamed by the engine: ZofrinDB: ", 0), 0u);
    EXPECT_EQ(E().Lines[5], TLine(lpInfo, u"Source table has been renamed to Log_Backup_" + kStamp));
    EXPECT_EQ(E().Lines[6], TLine(lpInfo, u"Recovered table has been renamed to Log"));
    const std::string backup = "Log_Backup_" + rtl::u8(kStamp);
    const TJournal tail = {"delete Failed", "rename " + backup + " Source", "move Log " + backup + " as Log_Recovered",
                           "rename Log Recovered", "name Log"};
    EXPECT_EQ(TJournal(E().Journal.end() - 5, E().Journal.end()), tail);
    EXPECT_EQ(E().Src.Name, UnicodeString(u"Log_Backup_") + kStamp);
  }
}

// Any other refusal of the source's rename (the files held by another process, the backup name
// taken, a file-system refusal, ...) moves nothing: the error is logged, the source stays under
// its name and the recovered table under its working name, the log says where each table is, and
// the run ends with exit code 1.
TEST_F(RecoverWindow, SourceRenameRefusedForAnyOtherReasonTakesTheErrorPath) {
  struct TCase {
    uint32_t Code;
    bool Failed;  // records failed: the failed table is kept (stamped) rather than deleted
  } cases[] = {{zfErrFileLocked, false}, {zfErrFileLocked, true}, {zfErrTableExists, false},
               {zfErrFileRenameFailed, false}, {zfErrNoSuchTable, false}, {zfErrReadOnlyDb, true},
               {zfErrTableOpen, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Code << " " << c.Failed);
    for (bool withFile : {true, false}) {
      Reset();
      E().Src.Records = {{1, 1, 1}, {2, 2, 2}};
      E().Rec.Records = {{1, 1, 1}};
      if (c.Failed) E().Fail.Records = {{2, 2, 2}};
      E().Src.RenameError = c.Code;
      E().Rec.RefusePost = [](const TFakeTable::TRecord&) { return true; };
      Make(withFile ? std::vector<std::string>{Folder.File("Log.dvl7")} : std::vector<std::string>{});
      Form().Dialog.Confirm = true;
      Form().Dialog.Answer = Folder.File16("Log.dvl7");
      EXPECT_EQ(Run(), zfRecoverExitFailure);
      const UnicodeString error =
          u"Finalization of recover operation could not be completed: " + EzfBaseException(c.Code).Message();
      const UnicodeString failedName = u"Log_Failed_" + kStamp;
      std::vector<TLine> tail = {
          {lpError, error},
          {lpWarn, u"The source table is kept as Log"},
          {lpWarn, u"The recovered table is kept as Log_Recovered"},
      };
      if (c.Failed) tail.push_back({lpWarn, u"The failed table is kept as " + failedName});
      ASSERT_GE(E().Lines.size(), tail.size());
      EXPECT_EQ(std::vector<TLine>(E().Lines.end() - std::ptrdiff_t(tail.size()), E().Lines.end()), tail);
      for (const TLine& l : E().Lines) EXPECT_NE(l.second, kSuccess);
      for (const std::string& j : E().Journal) EXPECT_NE(j.rfind("move ", 0), 0u) << j;
      EXPECT_EQ(std::find(E().Journal.begin(), E().Journal.end(), "rename Log Recovered"), E().Journal.end());
      EXPECT_EQ(E().Src.Name, u"Log");
      EXPECT_EQ(E().Rec.Name, u"Log_Recovered");
      EXPECT_EQ(E().Fail.Name, c.Failed ? failedName : UnicodeString(u"Log_Failed"));
      // With a file given only the error itself is boxed.
      std::vector<UnicodeString> boxes = Form().Boxes;
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes.back(), error);
      if (withFile) {
        EXPECT_EQ(boxes.size(), 1u);
      }
    }
  }
}

// The recovered table, and the failed one when it keeps records, are put on the device after the
// put-back and before the first rename or delete; an empty failed table, which is deleted, has its
// earlier writes checked instead. A sync or a check that fails ends the pass with every table where
// it was, nothing renamed or deleted.
TEST_F(RecoverWindow, TheRunsTablesAreOnTheDeviceBeforeTheFirstRename) {
  for (const bool anyFailed : {false, true}) {
    for (const uint32_t syncError : {0u, uint32_t(zfErrWriteErr)}) {
      for (const uint32_t checkError : {0u, uint32_t(zfErrWriteErr)}) {
        if (anyFailed && checkError) continue;  // a failed table that keeps records is synced
        SCOPED_TRACE(testing::Message() << anyFailed << " " << syncError << " " << checkError);
        Reset();
        E().Src.Records = {{1, 1, 1}, {2, 2, 2}};
        E().Rec.Records = {{1, 1, 1}};
        if (anyFailed) E().Fail.Records = {{2, 2, 2}};
        E().SyncError = syncError;
        E().CheckError = checkError;
        const bool fails = syncError || checkError;
        EXPECT_EQ(RunOnTable(), fails ? zfRecoverExitFailure : zfRecoverExitSuccess);
        const auto first = std::find_if(E().Journal.begin(), E().Journal.end(), [](const std::string& j) {
          return j.rfind("rename ", 0) == 0 || j.rfind("delete ", 0) == 0;
        });
        const auto closed = std::find(E().Journal.begin(), E().Journal.end(), "close Recovered");
        ASSERT_NE(closed, E().Journal.end());
        TJournal syncs(closed + 1, first);
        TJournal expected{"sync Log_Recovered"};
        if (!syncError) expected.push_back(anyFailed ? "sync Log_Failed" : "check Log_Failed");
        EXPECT_EQ(syncs, expected);
        if (fails) {
          EXPECT_EQ(first, E().Journal.end());
          EXPECT_EQ(E().Lines.at(E().Lines.size() - 4).first, lpError);
          EXPECT_EQ(E().Src.Name, u"Log");
          EXPECT_EQ(E().Rec.Name, u"Log_Recovered");
          for (const TLine& l : E().Lines) EXPECT_EQ(rtl::u8(l.second).find("finalized successfully"), std::string::npos);
        } else {
          EXPECT_NE(first, E().Journal.end());
        }
      }
    }
  }
}

// A failure in the completion pass is logged; the steps already done stay done.
TEST_F(RecoverWindow, FinalisationFailureKeepsWhatWasDone) {
  E().Src.Records = {{1, 1, 1}, {2, 2, 2}};
  E().Rec.Records = {{1, 1, 1}};
  E().Fail.Records = {{2, 2, 2}};
  E().Src.RenameError = zfErrFileCorrupt;
  E().MoveError = zfErrTableExists;
  EXPECT_EQ(RunOnTable(), zfRecoverExitFailure);
  ASSERT_GE(E().Lines.size(), 4u);
  const auto error = E().Lines.end() - 4;
  EXPECT_EQ(error->first, lpError);
  EXPECT_EQ(error->second.rfind(u"Finalization of recover operation could not be completed: ZofrinDB: ", 0), 0u);
  EXPECT_EQ(std::vector<TLine>(error + 1, E().Lines.end()),
            (std::vector<TLine>{{lpWarn, u"The source table is kept as Log"},
                                {lpWarn, u"The recovered table is kept as Log_Recovered"},
                                {lpWarn, u"The failed table is kept as Log_Failed_" + kStamp}}));
  EXPECT_EQ(E().Fail.Name, u"Log_Failed_" + kStamp);
  EXPECT_EQ(E().Src.Name, u"Log");
  EXPECT_EQ(E().Rec.Name, u"Log_Recovered");
  EXPECT_EQ(E().Rec.Records.size(), 2u);
  EXPECT_EQ(std::find(E().Journal.begin(), E().Journal.end(), "rename Log Recovered"), E().Journal.end());
  EXPECT_EQ(Window->State(), rsEnding);
  EXPECT_FALSE(Form().Timer().Enabled());
}

// The recovered table's rename refused after the source's: no table has the name, the log says
// the next run finishes the rename and where every table is, and the record of the renames stays
// for that run; it names the backup and the recovered table.
TEST_F(RecoverWindow, RecoveredRenameRefusedLeavesTheRecordForTheNextRun) {
  E().Src.Records = E().Rec.Records = {{1, 1, 1}};
  E().Rec.RenameError = zfErrFileLocked;
  EXPECT_EQ(RunOnTable(), zfRecoverExitFailure);
  const std::vector<TLine> tail = {
      {lpWarn, u"The next run on table Log renames the recovered table to Log"},
      {lpError, u"Finalization of recover operation could not be completed: " +
                    EzfBaseException(zfErrFileLocked).Message()},
      {lpWarn, u"The source table is kept as Log_Backup_" + kStamp},
      {lpWarn, u"The recovered table is kept as Log_Recovered"},
  };
  ASSERT_GE(E().Lines.size(), tail.size());
  EXPECT_EQ(std::vector<TLine>(E().Lines.end() - std::ptrdiff_t(tail.size()), E().Lines.end()), tail);
  TzfRecoverRenames renames;
  ASSERT_TRUE(zfReadRecoverRenames(zfRecoverRenamesFile(rtl::u16(Folder.Path.string()), u"Log"), renames));
  EXPECT_EQ(renames.Backup, u"Log_Backup_" + kStamp);
  EXPECT_EQ(renames.Recovered, u"Log_Recovered");
}

// Every rename done, but a name stored in a table or the record of the renames cannot be put right:
// no success. The run ends with the error and then what the user must do, and the record of the
// renames stays for the run that puts it right. A backup the engine cannot open for its damage stays
// as the rename left it (no program opens it to check its name): that run succeeds.
TEST_F(RecoverWindow, ARunWhoseNamesOrRecordCannotBePutRightIsNoSuccess) {
  const std::string backup = "Log_Backup_" + rtl::u8(kStamp);
  const UnicodeString record = zfRecoverRenamesFile(rtl::u16(Folder.Path.string()), u"Log");
  struct TCase {
    const char* Name;
    std::map<std::string, uint32_t> NameErrors;
    bool RecordError;
    const char16_t* Error;  // the start of the error line; nullptr: the run succeeds
  } cases[] = {
      {"the backup's file without a write bit", {{backup, zfErrTableReadOnly}}, false,
       u"The name stored in the backup Log_Backup_2026_03_07_09_05_04 could not be put right: "},
      {"a failed write of the backup's name", {{backup, zfErrWriteErr}}, false,
       u"The name stored in the backup Log_Backup_2026_03_07_09_05_04 could not be put right: "},
      {"a failed write of the recovered table's name", {{"Log", zfErrWriteErr}}, false,
       u"The name stored in table Log could not be put right: "},
      {"the record cannot be removed", {}, true, u"The record of the renames could not be removed: "},
      {"a backup the engine cannot open for its damage", {{backup, zfErrFileCorrupt}}, false, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Reset();
    std::filesystem::remove(rtl::u8(record));
    E().Src.Records = E().Rec.Records = {{1, 1, 1}};
    E().NameErrors = c.NameErrors;
    E().RemoveRecordError = c.RecordError;
    const int code = RunOnTable();
    const bool ended = E().RecordEnds > 0;
    TzfRecoverRenames renames;
    const bool kept = zfReadRecoverRenames(record, renames);
    ASSERT_GE(E().Lines.size(), 2u);
    if (!c.Error) {
      EXPECT_EQ(code, zfRecoverExitSuccess);
      EXPECT_EQ(E().Lines.back(), TLine(lpInfo, kSuccess));
      EXPECT_FALSE(kept);
      continue;
    }
    EXPECT_EQ(code, zfRecoverExitFailure);
    const std::vector<UnicodeString> texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kSuccess), 0);
    // The error (then, in the run's own pass, where each table is), and what the user must do last.
    const auto error =
        std::find_if(E().Lines.rbegin(), E().Lines.rend(), [](const TLine& aLine) { return aLine.first == lpError; });
    ASSERT_NE(error, E().Lines.rend());
    EXPECT_EQ(error->second.rfind(c.Error, 0), 0u) << rtl::u8(error->second);
    EXPECT_EQ(E().Lines.back().first, lpWarn);
    EXPECT_NE(E().Lines.back().second.find(u"run the recovery tool on table Log again"), UnicodeString::npos)
        << rtl::u8(E().Lines.back().second);
    // The record stays: only the run whose names are right goes on to remove it.
    EXPECT_TRUE(kept);
    EXPECT_EQ(ended, c.RecordError);
    EXPECT_EQ(Window->State(), rsEnding);
    EXPECT_FALSE(Form().Timer().Enabled());
  }
}

// The record of the renames is taken only as the tool writes it: each of its two lines once, line
// fed, two valid table names, nothing else; anything else names no tables.
TEST(RecoverRenamesRecord, OnlyWhatTheToolWritesNamesTables) {
  TTableFolder dir;
  const UnicodeString file = zfRecoverRenamesFile(rtl::u16(dir.Path.string()), u"Log");
  struct TCase {
    const char* Name;
    std::string Text;
    bool Read;
  } cases[] = {
      {"as written", "backup=Log_Backup_1\nrecovered=Log_Recovered\n", true},
      {"lines swapped", "recovered=Log_Recovered\nbackup=Log_Backup_1\n", true},
      {"last line not ended", "backup=Log_Backup_1\nrecovered=Log_Recovered", false},
      {"a line twice", "backup=A\nbackup=B\nrecovered=Log_Recovered\n", false},
      {"another line", "backup=Log_Backup_1\nrecovered=Log_Recovered\nnote=x\n", false},
      {"carriage returns", "backup=Log_Backup_1\r\nrecovered=Log_Recovered\r\n", false},
      {"a parent folder", "backup=..\nrecovered=Log_Recovered\n", false},
      {"a folder", "backup=a/b\nrecovered=Log_Recovered\n", false},
      {"no name", "backup=\nrecovered=Log_Recovered\n", false},
      {"invalid UTF-8", "backup=Log_\xff\nrecovered=Log_Recovered\n", false},
      {"larger than a record", "backup=Log_Backup_1\nrecovered=Log_Recovered\n" + std::string(70000, '\n'), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      std::ofstream out(rtl::u8(file), std::ios::binary | std::ios::trunc);
      out << c.Text;
    }
    TzfRecoverRenames renames;
    EXPECT_EQ(zfReadRecoverRenames(file, renames), c.Read);
    if (c.Read) {
      EXPECT_EQ(renames.Backup, u"Log_Backup_1");
      EXPECT_EQ(renames.Recovered, u"Log_Recovered");
    } else {
      EXPECT_TRUE(renames.Backup.empty() && renames.Recovered.empty());
    }
  }
}

// The record ends with a check of its name and lines. In the temporary file (a write stopped before
// its rename) only a record whose check holds counts: one cut at a line's end, one with a line
// changed, or one copied from another table's record is no record, and the record under the name
// is read instead. Under the name, a record without a check line (as written before records
// carried it) is still read; one whose check fails is not.
TEST(RecoverRenamesRecord, ARecordCountsOnlyWhenItsCheckHolds) {
  TTableFolder dir;
  const UnicodeString file = zfRecoverRenamesFile(rtl::u16(dir.Path.string()), u"Log");
  const UnicodeString other = zfRecoverRenamesFile(rtl::u16(dir.Path.string()), u"Other");
  const std::string lines = "backup=Log_Backup_2\nrecovered=Log_Recovered\nfailed=Log_Failed\n";
  const std::string whole = lines + zfRecoverRenamesCheck(file, lines);
  const std::string named = "backup=Log_Backup_1\nrecovered=Log_Recovered\n";
  const auto write = [](const UnicodeString& aFile, const std::string& aText) {
    std::ofstream(rtl::u8(aFile), std::ios::binary | std::ios::trunc) << aText;
  };
  struct TCase {
    const char* Name;
    std::string Temporary;
    const char16_t* Backup;  // what is read: the temporary record's, or the one under the name
  } cases[] = {
      {"whole", whole, u"Log_Backup_2"},
      {"cut at a line's end, no check", lines.substr(0, lines.find("failed=")), u"Log_Backup_1"},
      {"a line changed", "backup=Log_Backup_3\n" + whole.substr(whole.find("recovered=")), u"Log_Backup_1"},
      {"another table's record", lines + zfRecoverRenamesCheck(other, lines), u"Log_Backup_1"},
      {"the check torn", whole.substr(0, whole.size() - 5) + "0000\n", u"Log_Backup_1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    write(file, named);
    write(file + u".tmp", c.Temporary);
    TzfRecoverRenames renames;
    ASSERT_TRUE(zfReadRecoverRenames(file, renames));
    EXPECT_EQ(renames.Backup, UnicodeString(c.Backup));
  }
  std::filesystem::remove(rtl::u8(file + u".tmp"));
  write(file, named.substr(0, named.size() - 1) + "x\n" + zfRecoverRenamesCheck(file, named));
  TzfRecoverRenames renames;
  EXPECT_FALSE(zfReadRecoverRenames(file, renames)) << "a record under the name whose check fails";
  // What the tool writes reads back.
  TzfRecoverRenames written;
  written.Backup = u"Log_Backup_4";
  written.Recovered = u"Log_Recovered";
  zfWriteRecoverRenames(file, written);
  ASSERT_TRUE(zfReadRecoverRenames(file, renames));
  EXPECT_EQ(renames.Backup, u"Log_Backup_4");
}

// The progress bar follows the task's blocks read of all blocks, tick by tick.
TEST_F(RecoverWindow, ProgressBarFollowsTheStatus) {
  E().Steps = {{false, 40, 0}, {false, 40, 13}, {false, 40, 40}, {true, 40, 40}};
  Make({Folder.File("Log.dvl7")});
  std::vector<std::pair<int32_t, int32_t>> seen;
  App->BeforeTick = [&](int aTick) {
    if (aTick >= 2) seen.push_back({Form().Bar.Position(), Form().Bar.Max()});
  };
  EXPECT_EQ(Run(), zfRecoverExitSuccess);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{0, 40}, {13, 40}, {40, 40}}));
}

// Headless the first tick is brought forward at once; a window waits its whole first interval.
TEST_F(RecoverWindow, HeadlessTheFirstTickComesAtOnce) {
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "window");
    Make({Folder.File("Log.dvl7")}, headless);
    EXPECT_TRUE(Form().Timer().Enabled());
    EXPECT_EQ(Form().Timer().TicksBroughtForward.load(), headless ? 1 : 0);
    EXPECT_EQ(Run(), zfRecoverExitSuccess);
    Reset();
  }
}

// The task's end brings the next tick forward; the window still learns of the end by polling.
TEST_F(RecoverWindow, TheTaskEndBringsTheNextTickForward) {
  E().Steps = {{false, 40, 13}, {true, 40, 40}};
  Make({Folder.File("Log.dvl7")});
  int polls = -1;
  App->BeforeTick = [&](int aTick) {
    if (aTick != 1) return;
    ASSERT_NE(E().Task, nullptr);
    ASSERT_TRUE(E().Task->OnFinished) << "the task was started without the hook";
    EXPECT_EQ(Form().Timer().TicksBroughtForward.load(), 0);
    E().Task->OnFinished();
    EXPECT_EQ(Form().Timer().TicksBroughtForward.load(), 1);
    polls = E().Task->Polls;
  };
  EXPECT_EQ(Run(), zfRecoverExitSuccess);
  EXPECT_EQ(polls, 0) << "the hook itself must not poll";
}

}  // namespace
}  // namespace zf::test
