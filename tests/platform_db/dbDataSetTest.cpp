// The dataset's state machine, buffer ring, events and fetch rules on the in-memory test dataset.
#include <gtest/gtest.h>

#include <functional>

#include "tests/platform_db/dbTestDataSet.h"

namespace zf::db::test {
namespace {

// The tests drive an in-memory dataset through opening, moving, editing and failing, then compare
// its state, the records on show, the logged events and the exact error text. Most start from a
// Fixture, whose link tells the dataset through a data source how many records to show; the state
// table builds a bare dataset for each case instead. Situations are set up by changing the test
// dataset directly: its rows, its set of unreadable records, or its switches for failing. Those
// changes go around the dataset, which meets them at its next fetch or post, so their place
// between the calls matters.
std::vector<TColumn> IntAndName() {
  return {{u"ID", ftInteger, 0, {}}, {u"NAME", ftString, 10, {}}};
}

// A dataset over aRows integer records, shown aShown at a time through a link.
struct Fixture {
  explicit Fixture(int32_t aRows, int32_t aShown = 1, std::vector<TColumn> aColumns = IntAndName())
      : ds(std::move(aColumns)) {
    // The name becomes the prefix of the dataset's own errors, as in "People: Dataset not in edit
    // or insert mode". The calculated-field test leaves its dataset unnamed and expects the same
    // text without the prefix.
    ds.SetName(u"People");
    ds.AddIntRows(aRows);
    source.SetDataSet(&ds);
    link.SetDataSource(&source);
    link.SetBufferCount(aShown);
  }
  // Reads through the field and so sees the active record with its pending edits: after a refused
  // post it gives the new value 50, although the row has not been written.
  int32_t Id() { return ds.FieldByName(u"ID").AsInteger(); }
  // The ids on show, the active one marked with "*".
  std::string Ring() {
    std::string r;
    for (int32_t i = 0; i < ds.BufferedRecordCount(); ++i) {
      if (!r.empty()) r += " ";
      r += std::to_string(ds.BufferId(i)) + (i == ds.ActiveRecord() ? "*" : "");
    }
    return r;
  }
  // Members are destroyed in reverse order: the link first, then the source, and last the dataset
  // that both lead to. Keep the dataset declared first.
  TTestDataSet ds;
  TDataSource source;
  TDataLink link;
};

// ---- state transitions ---------------------------------------------------------------------------

struct TransitionCase {
  const char* Name;
  // The rows are added before Prepare runs, so a Prepare that opens the dataset already finds
  // them.
  int32_t Rows;
  std::function<void(TTestDataSet&)> Prepare;  // from a closed dataset
  std::function<void(TTestDataSet&)> Operation;
  // Checked after a refusal as well: an operation that fails must leave the dataset in the state
  // Prepare gave it.
  TDataSetState After;
  const char* Error;  // "" when the operation succeeds
};

TEST(DataSetStates, TransitionsAndTheirRefusals) {
  auto open = [](TTestDataSet& d) { d.Open(); };
  auto edit = [](TTestDataSet& d) { d.Open(); d.Edit(); };
  auto insert = [](TTestDataSet& d) { d.Open(); d.Insert(); };
  auto none = [](TTestDataSet&) {};
  // Some rows are easy to misread. Post on a closed dataset is refused for its mode, not for being
  // closed. Cancel in browse is accepted and does nothing to the state, while Post there is an
  // error. Delete during an insert drops the new record and returns to browse.
  const std::vector<TransitionCase> cases = {
      {"first while closed", 3, none, [](TTestDataSet& d) { d.First(); }, dsInactive,
       "People: Cannot perform this operation on a closed dataset"},
      {"edit while closed", 3, none, [](TTestDataSet& d) { d.Edit(); }, dsInactive,
       "People: Cannot perform this operation on a closed dataset"},
      {"delete while closed", 3, none, [](TTestDataSet& d) { d.Delete(); }, dsInactive,
       "People: Cannot perform this operation on a closed dataset"},
      {"post while closed", 3, none, [](TTestDataSet& d) { d.Post(); }, dsInactive,
       "People: Dataset not in edit or insert mode"},
      {"field added while open", 3, open,
       [](TTestDataSet& d) { d.Fields().Add(std::make_unique<TIntegerField>()); }, dsBrowse,
       "People: Cannot perform this operation on an open dataset"},
      {"post in browse", 3, open, [](TTestDataSet& d) { d.Post(); }, dsBrowse,
       "People: Dataset not in edit or insert mode"},
      {"cancel in browse", 3, open, [](TTestDataSet& d) { d.Cancel(); }, dsBrowse, ""},
      {"open", 3, none, [](TTestDataSet& d) { d.Open(); }, dsBrowse, ""},
      {"close", 3, open, [](TTestDataSet& d) { d.Close(); }, dsInactive, ""},
      {"edit", 3, open, [](TTestDataSet& d) { d.Edit(); }, dsEdit, ""},
      {"insert", 3, open, [](TTestDataSet& d) { d.Insert(); }, dsInsert, ""},
      {"append", 3, open, [](TTestDataSet& d) { d.Append(); }, dsInsert, ""},
      {"edit in edit", 3, edit, [](TTestDataSet& d) { d.Edit(); }, dsEdit, ""},
      {"post in edit", 3, edit, [](TTestDataSet& d) { d.Post(); }, dsBrowse, ""},
      {"cancel in edit", 3, edit, [](TTestDataSet& d) { d.Cancel(); }, dsBrowse, ""},
      {"delete in insert cancels", 3, insert, [](TTestDataSet& d) { d.Delete(); }, dsBrowse, ""},
      {"edit on an empty dataset", 0, open, [](TTestDataSet& d) { d.Edit(); }, dsBrowse,
       "People: Cannot perform this operation on an empty dataset"},
      {"delete on an empty dataset", 0, open, [](TTestDataSet& d) { d.Delete(); }, dsBrowse,
       "People: Cannot perform this operation on an empty dataset"},
      {"edit a read-only dataset", 3, [](TTestDataSet& d) { d.ReadOnlyDataSet = true; d.Open(); },
       [](TTestDataSet& d) { d.Edit(); }, dsBrowse, "People: Cannot modify a read-only dataset"},
      {"insert into a read-only dataset", 3, [](TTestDataSet& d) { d.ReadOnlyDataSet = true; d.Open(); },
       [](TTestDataSet& d) { d.Insert(); }, dsBrowse, "People: Cannot modify a read-only dataset"},
      {"prior on a unidirectional dataset", 3, [](TTestDataSet& d) { d.SetUniDirectional(true); d.Open(); },
       [](TTestDataSet& d) { d.Prior(); }, dsBrowse, "People: Operation not allowed on a unidirectional dataset"},
      {"last on a unidirectional dataset", 3, [](TTestDataSet& d) { d.SetUniDirectional(true); d.Open(); },
       [](TTestDataSet& d) { d.Last(); }, dsBrowse, "People: Operation not allowed on a unidirectional dataset"},
      {"block reading", 3, open, [](TTestDataSet& d) { d.SetBlockReadSize(4096); }, dsBlockRead, ""},
      {"block reading ends", 3, [](TTestDataSet& d) { d.Open(); d.SetBlockReadSize(4096); },
       [](TTestDataSet& d) { d.SetBlockReadSize(0); }, dsBrowse, ""},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh dataset for each case keeps a read-only or unidirectional setting from reaching the
    // next one.
    TTestDataSet ds(IntAndName());
    ds.SetName(u"People");
    ds.AddIntRows(c.Rows);
    c.Prepare(ds);
    // Prepare runs outside DbErrorOf, so an error there is not mistaken for the expected refusal.
    // DbErrorOf gives an empty string when nothing is raised, which is what the successful cases
    // compare with.
    EXPECT_EQ(DbErrorOf([&] { c.Operation(ds); }), c.Error);
    EXPECT_EQ(ds.State(), c.After);
  }
}

TEST(DataSetStates, TemporaryStateKeepsTheEditsModifiedFlag) {
  Fixture f(2);
  f.ds.Open();
  f.ds.Edit();
  f.ds.FieldByName(u"NAME").SetAsString(u"x");
  ASSERT_TRUE(f.ds.Modified());
  {
    // The guard switches the state for the length of this block and its destructor puts it back.
    // The modified flag reads false meanwhile, so the guard has to bring back the flag together
    // with the state.
    TTempState filter(f.ds, dsFilter);
    EXPECT_EQ(f.ds.State(), dsFilter);
    EXPECT_FALSE(f.ds.Modified());
  }
  EXPECT_EQ(f.ds.State(), dsEdit);
  EXPECT_TRUE(f.ds.Modified());
  // The pending edit is therefore posted, not cancelled, by the next move.
  f.ds.Next();
  EXPECT_EQ(f.ds.State(), dsBrowse);
  // Column 1 is NAME, which AddIntRows leaves without a value, so a value here proves that the
  // move wrote the edit to the row.
  EXPECT_TRUE(f.ds.Rows[0].Values[1].has_value());
}

// ---- the ring ------------------------------------------------------------------------------------

TEST(DataSetRing, ScrollsThroughTheRecordsWithOneSpareBuffer) {
  Fixture f(6, 3);
  f.ds.Open();
  EXPECT_EQ(f.Ring(), "1* 2 3");
  EXPECT_TRUE(f.ds.Bof());
  EXPECT_FALSE(f.ds.Eof());
  EXPECT_EQ(f.ds.MoveBy(3), 3);  // two moves inside the ring, one fetch
  EXPECT_EQ(f.Ring(), "2 3 4*");
  EXPECT_EQ(f.Id(), 4);
  // From record 4 just 5 and 6 are left, so the result is the distance really moved, 2 and not 10,
  // and the dataset stands at Eof.
  EXPECT_EQ(f.ds.MoveBy(10), 2);
  EXPECT_TRUE(f.ds.Eof());
  EXPECT_EQ(f.Ring(), "4 5 6*");
  // From 6 back to 2: two moves inside the ring reach 4, then 3 and 2 are fetched in front, which
  // pushes 5 and 6 out and leaves "2* 3 4".
  EXPECT_EQ(f.ds.MoveBy(-4), -4);
  EXPECT_EQ(f.Ring(), "2* 3 4");
  // The first Prior reaches record 1. The second has no record to go to and leaves the dataset at
  // Bof with the ring unchanged.
  f.ds.Prior();
  f.ds.Prior();
  EXPECT_TRUE(f.ds.Bof());
  EXPECT_EQ(f.Ring(), "1* 2 3");
  // Last fills the ring upwards from the end, so the active record is at the bottom; First fills
  // it downwards, with the active record on top.
  f.ds.Last();
  EXPECT_EQ(f.Ring(), "4 5 6*");
  EXPECT_TRUE(f.ds.Eof());
  f.ds.First();
  EXPECT_EQ(f.Ring(), "1* 2 3");
}

TEST(DataSetRing, BookmarksPutTheRecordInTheMiddle) {
  Fixture f(9, 3);
  f.ds.Open();
  f.ds.MoveBy(5);
  TBookmark bm = f.ds.GetBookmark();
  ASSERT_EQ(bm.size(), 8u);
  f.ds.First();
  // The bookmark is of record 6 (five moves from 1). Going to it from the start shows one
  // neighbour on each side, where a plain scroll down would have left 6 at the bottom.
  f.ds.GotoBookmark(bm);
  EXPECT_EQ(f.Ring(), "5 6* 7");
  // A record that cannot be read is reported and the records on show stay as they were.
  f.ds.Next();
  // Taken while record 7 can still be read. Prior then returns to 6, so that the failed jumps
  // below have a known ring, "5 6* 7", to leave untouched.
  TBookmark damaged = f.ds.GetBookmark();
  f.ds.Unreadable.insert(7);
  f.ds.Prior();
  EXPECT_EQ(DbErrorOf([&] { f.ds.GotoBookmark(damaged); }), "People: Record is damaged");
  EXPECT_EQ(f.Ring(), "5 6* 7");
  // The descendant now answers with an error result instead of raising its own exception. The
  // dataset has to turn that answer into an error itself, hence the different text.
  f.ds.AnswerErrorDespiteCheck = true;
  EXPECT_EQ(DbErrorOf([&] { f.ds.GotoBookmark(damaged); }), "People: Record not found");
  EXPECT_EQ(f.Ring(), "5 6* 7");
  f.ds.Unreadable.clear();
  // A bookmark of a record that is gone is refused and the ring stays usable.
  f.ds.Rows.erase(f.ds.Rows.begin() + 5);
  EXPECT_EQ(DbErrorOf([&] { f.ds.GotoBookmark(bm); }), "People: Bookmark not found");
  f.ds.First();
  EXPECT_EQ(f.Id(), 1);
}

TEST(DataSetRing, LinkAsksForMoreRecordsWhileOpen) {
  Fixture f(5, 1);
  f.ds.Open();
  f.ds.Next();
  EXPECT_EQ(f.Ring(), "2*");
  f.link.SetBufferCount(3);
  EXPECT_EQ(f.ds.BufferCount(), 3);
  EXPECT_EQ(f.Id(), 2);
  EXPECT_EQ(f.ds.BufferedRecordCount(), 3);
  // Shrinking has to keep the active record, 2, in the single place left, not whichever record
  // happens to be first in the ring.
  f.link.SetBufferCount(1);
  EXPECT_EQ(f.Ring(), "2*");
}

TEST(DataSetRing, ResyncRebuildsAroundTheCursor) {
  Fixture f(6, 3);
  f.ds.Open();
  f.ds.MoveBy(4);
  EXPECT_EQ(f.Ring(), "3 4 5*");
  // The record on show was deleted behind the dataset's back: Refresh shows its neighbour.
  f.ds.Rows.erase(f.ds.Rows.begin() + 4);
  // Only the ID value of record 4 changes. The ring below still expects 4, because BufferId gives
  // the record's own id and not what its ID field holds.
  f.ds.Rows[3].Values[0] = TTestDataSet::Int32(40);
  f.ds.Refresh();
  EXPECT_EQ(f.Ring(), "3 4 6*");
  // With the rows gone behind its back, the dataset still holds records in its buffers; First has
  // to fetch again and find that it is empty.
  f.ds.Rows.clear();
  f.ds.First();
  EXPECT_TRUE(f.ds.IsEmpty());
}

// ---- editing and events --------------------------------------------------------------------------

TEST(DataSetEditing, InsertEditPostCancelDeleteFireTheirEventsInOrder) {
  std::vector<std::string> log;  // outlives the dataset, which logs its close
  Fixture f(3, 3);
  f.ds.Open();
  f.ds.Next();  // on record 2
  // Attached after Open and Next, so their events stay out of the first comparison.
  f.ds.Log = &log;

  f.ds.Insert();
  f.ds.FieldByName(u"ID").SetAsInteger(99);
  f.ds.Post();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
                                           "BeforePost", "AfterPost"}));
  // The new record stands before the one that was active, and is now the active one.
  EXPECT_EQ(f.ds.FirstInt(1), 99);
  EXPECT_EQ(f.Id(), 99);

  log.clear();
  f.ds.Edit();
  f.ds.FieldByName(u"ID").SetAsInteger(98);
  f.ds.Cancel();
  // Editing stays on the same record, so no scroll events appear here, unlike with Insert and
  // Delete.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforeCancel", "InternalCancel", "AfterCancel"}));
  EXPECT_EQ(f.Id(), 99);

  log.clear();
  f.ds.Edit();
  f.ds.FieldByName(u"ID").SetAsInteger(97);
  f.ds.Post();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"}));
  EXPECT_EQ(f.ds.FirstInt(1), 97);

  log.clear();
  f.ds.Delete();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}));
  // The rows were 1, 97, 2, 3. Deleting 97 leaves three, and the cursor falls to the record that
  // moves up into its place.
  ASSERT_EQ(f.ds.Rows.size(), 3u);
  EXPECT_EQ(f.Id(), 2);  // the record after the deleted one

  log.clear();
  f.ds.Append();
  f.ds.FieldByName(u"ID").SetAsInteger(7);
  f.ds.Post();
  EXPECT_EQ(f.ds.FirstInt(3), 7);
  EXPECT_EQ(f.Id(), 7);
  // The appended record shows as 5 although its ID is 7: the ring lists record ids, not field
  // values. It stands last, with the two records before it filling the ring.
  EXPECT_EQ(f.Ring(), "2 3 5*");

  // Inserting and cancelling leaves the data and the active record as they were.
  log.clear();
  f.ds.Insert();
  f.ds.Cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
                                           "BeforeCancel", "InternalCancel", "AfterCancel"}));
  EXPECT_EQ(f.ds.Rows.size(), 4u);
  EXPECT_EQ(f.Id(), 7);
}

// A BLOB field written since the record was read is closed (CloseBlob) once the descendant has
// posted the record or cancelled the edit, and then counts as unmodified; one not written is not.
TEST(DataSetEditing, WrittenBlobFieldsAreClosedAfterPostAndCancel) {
  std::vector<std::string> log;
  // NOTE is never written in this test. It is there to show that closing picks out the written
  // field and does not run over every BLOB.
  Fixture f(2, 1, {{u"ID", ftInteger, 0, {}}, {u"DATA", ftBlob, 0, {}}, {u"NOTE", ftBlob, 0, {}}});
  f.ds.Open();
  f.ds.Log = &log;
  // Fetched after Open, which creates the default fields. The reference cast throws if the field
  // is not a BLOB field, so a wrong type cannot go unnoticed.
  auto& data = dynamic_cast<TBlobField&>(f.ds.FieldByName(u"DATA"));
  // Both rounds use the same field object, so the second one also relies on the first having
  // cleared its modified flag.
  for (bool post : {true, false}) {
    SCOPED_TRACE(post);
    log.clear();
    f.ds.Edit();
    data.SetAsBytes({1, 2});
    EXPECT_TRUE(data.Modified());
    if (post) {
      f.ds.Post();
      EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforePost", "CloseBlob DATA", "AfterPost"}));
    } else {
      f.ds.Cancel();
      EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforeCancel", "InternalCancel",
                                               "CloseBlob DATA", "AfterCancel"}));
    }
    EXPECT_FALSE(data.Modified());
  }
  // DATA was written in the earlier rounds but not in this edit, so the post must not close it
  // again.
  log.clear();
  f.ds.Edit();
  f.ds.Post();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"}));
}

TEST(DataSetEditing, InsertIntoAnEmptyDatasetAndCheckBrowseMode) {
  Fixture f(0);
  f.ds.Open();
  f.ds.Insert();
  f.ds.FieldByName(u"ID").SetAsInteger(1);
  // A modified record is posted by the next move, an unmodified one cancelled.
  f.ds.Next();
  EXPECT_EQ(f.ds.Rows.size(), 1u);
  // Nothing is written to this record, so Next drops it: the count stays at 1 and the record
  // posted before becomes active again.
  f.ds.Append();
  f.ds.Next();
  EXPECT_EQ(f.ds.Rows.size(), 1u);
  EXPECT_EQ(f.Id(), 1);
}

TEST(DataSetEditing, FailedPostKeepsTheEditAndTheErrorHandlerDecides) {
  Fixture f(2);
  f.ds.Open();
  f.ds.Edit();
  f.ds.FieldByName(u"ID").SetAsInteger(50);
  f.ds.FailPost = true;
  // With no handler set the error reaches the caller. The dataset stays in edit with 50 pending,
  // which lets the later Post run without a new Edit.
  EXPECT_EQ(DbErrorOf([&] { f.ds.Post(); }), "People: Post refused");
  EXPECT_EQ(f.ds.State(), dsEdit);
  EXPECT_EQ(f.Id(), 50);

  int calls = 0;
  f.ds.OnPostError = [&](TDataSet&, EDatabaseError&, TDataAction& aAction) {
    ++calls;
    // Clearing the switch before asking for a retry matters: the repeated post would otherwise
    // fail again and call this handler again. One call in total shows that the second attempt went
    // through.
    f.ds.FailPost = false;  // the cause is fixed: try again
    aAction = daRetry;
  };
  f.ds.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.ds.FirstInt(0), 50);

  f.ds.Edit();
  f.ds.FailPost = true;
  // On abort the caller gets EAbort in place of the database error, and the edit is still kept.
  f.ds.OnPostError = [](TDataSet&, EDatabaseError&, TDataAction& aAction) { aAction = daAbort; };
  EXPECT_THROW(f.ds.Post(), rtl::EAbort);
  EXPECT_EQ(f.ds.State(), dsEdit);
}

TEST(DataSetEditing, RequiredFieldMustHaveAValue) {
  TTestDataSet ds({{u"ID", ftInteger, 0, {faRequired}}, {u"NAME", ftString, 10, {}}});
  ds.Open();
  ds.Append();
  ds.FieldByName(u"NAME").SetAsString(u"n");
  EXPECT_EQ(DbErrorOf([&] { ds.Post(); }), "Field 'ID' must have a value");
  // The refusal comes before a row is stored and keeps the insert open with its NAME, so filling
  // in ID and posting again is enough.
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName(u"ID").SetAsInteger(1);
  ds.Post();
  EXPECT_EQ(ds.Rows.size(), 1u);
}

TEST(DataSetEditing, NewRecordHandlerFailureLeavesBrowseState) {
  Fixture f(2);
  f.ds.Open();
  // The exception is raised in the middle of Insert. The half-made record has to be given up and
  // the old one shown again, or the dataset would be stuck in insert.
  f.ds.OnNewRecord = [](TDataSet&) { throw EDatabaseError(u"no defaults"); };
  EXPECT_EQ(DbErrorOf([&] { f.ds.Insert(); }), "no defaults");
  EXPECT_EQ(f.ds.State(), dsBrowse);
  EXPECT_EQ(f.Id(), 1);
}

// ---- fetch failures ------------------------------------------------------------------------------

TEST(DataSetFetch, AnUnreadableRecordIsAnErrorNotTheEnd) {
  // The copy loop: "while not Eof: copy; Next". It must stop with an error at the damaged record,
  // not finish quietly as if the data ended there.
  for (bool faultyDescendant : {false, true}) {
    SCOPED_TRACE(faultyDescendant ? "descendant answers grError" : "descendant raises");
    Fixture f(5);
    // With one record on show, Open does not reach record 3; the loop meets it on the second Next,
    // after 1 and 2 have been copied.
    f.ds.Unreadable.insert(3);
    f.ds.AnswerErrorDespiteCheck = faultyDescendant;
    f.ds.Open();
    std::vector<int32_t> copied;
    std::string error = DbErrorOf([&] {
      while (!f.ds.Eof()) {
        copied.push_back(f.Id());
        f.ds.Next();
      }
    });
    EXPECT_EQ(copied, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(error, faultyDescendant ? "People: The record could not be read" : "People: Record is damaged");
    // Eof is still false, so it was the exception that ended the loop and not the end of the data.
    EXPECT_FALSE(f.ds.Eof());
    EXPECT_EQ(f.Id(), 2);  // the record on show is untouched
  }
}

TEST(DataSetFetch, UnreadableFirstRecordFailsTheOpen) {
  Fixture f(3);
  f.ds.Unreadable.insert(1);
  EXPECT_EQ(DbErrorOf([&] { f.ds.Open(); }), "People: Record is damaged");
  // Opening reads the first record, so a failure there has to undo the open and not leave a
  // half-open dataset.
  EXPECT_EQ(f.ds.State(), dsInactive);
}

TEST(DataSetFetch, FilterHandlerRunsInTheFilterState) {
  Fixture f(6, 2);
  // Set before Open, since the first fetch already has to pass over record 1. Inside the handler
  // the fields read the record being tested, not the active one.
  f.ds.SetOnFilterRecord([&](TDataSet& d, bool& aAccept) {
    EXPECT_EQ(d.State(), dsFilter);
    aAccept = d.FieldByName(u"ID").AsInteger() % 2 == 0;
  });
  f.ds.SetFiltered(true);
  f.ds.Open();
  std::vector<int32_t> seen;
  while (!f.ds.Eof()) {
    seen.push_back(f.Id());
    f.ds.Next();
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4, 6}));
}

TEST(DataSetFetch, CalculatedFieldsAreComputedPerRecord) {
  TTestDataSet ds(IntAndName());
  auto twice = std::make_unique<TIntegerField>();
  twice->SetFieldName(u"TWICE");
  twice->SetFieldKind(fkCalculated);
  auto id = std::make_unique<TIntegerField>();
  id->SetFieldName(u"ID");
  ds.Fields().Add(std::move(id));
  // The list takes ownership, and the returned pointer stays usable as long as the field is in it.
  // Fields added by hand before Open replace the default ones, so DefaultFields is false below and
  // NAME has no field.
  TField* calc = ds.Fields().Add(std::move(twice));
  ds.OnCalcFields = [](TDataSet& d) {
    // The handler can write TWICE because the dataset is in its calculation state. The same write
    // in browse state is refused at the end of this test.
    EXPECT_EQ(d.State(), dsCalcFields);
    d.FieldByName(u"TWICE").SetAsInteger(d.FieldByName(u"ID").AsInteger() * 2);
  };
  ds.AddIntRows(3);
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(ds.CalcFieldsSize(), 5);  // flag byte and 4 value bytes
  ds.Next();
  EXPECT_EQ(calc->AsInteger(), 4);
  // A calculated field is refused outside the calculation as a data write.
  EXPECT_EQ(DbErrorOf([&] { calc->SetAsInteger(1); }), "Dataset not in edit or insert mode");
}


TEST(DataSetFields, FieldValuesOfOneOrSeveralFields) {
  Fixture f(3);
  f.ds.Open();
  f.ds.Next();
  EXPECT_EQ(f.ds.FieldValues(u"id").AsInteger(), 2) << "one field: its value itself";
  const Variant both = f.ds.FieldValues(u"ID;NAME");
  // Several names give an array in the order asked for, with bounds 0 to 1 here, where a single
  // name gives a plain value. Asserted because the reads below need an array.
  ASSERT_TRUE(rtl::VarIsArray(both));
  EXPECT_EQ(rtl::VarArrayLowBound(both, 1), 0);
  EXPECT_EQ(rtl::VarArrayHighBound(both, 1), 1);
  EXPECT_EQ(rtl::VarArrayGet(both, 0).AsInteger(), 2);
  EXPECT_TRUE(rtl::VarArrayGet(both, 1).IsNull()) << "a NULL field is a Null element";
  EXPECT_THROW(f.ds.FieldValues(u"ID;Missing"), EDatabaseError);
}

}  // namespace
}  // namespace zf::db::test
