// Query and stored-procedure datasets: the parameter scanner, parameter values, the runs without
// an SQL engine, and the whole statement path over real engine tables through a test SQL engine.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include "client/zfdbStatement.h"
#include "dictionary/zfsdNativeVariantConverter.h"
#include "foundation/zfllStreams.h"
#include "tests/client/zfdbTableTestUtil.h"
#include "tests/server/zfsrTestSqlEngine.h"

namespace zf::test {
namespace {

// Keeps the order and the repeats of the list, so comparing its result also checks how many
// parameters were made and where they stand.
std::vector<UnicodeString> Names(const db::TParams& aParams) {
  std::vector<UnicodeString> names;
  for (int32_t i = 0; i < aParams.Count(); ++i) names.push_back(aParams[i].Name());
  return names;
}

// ---- the scanner -----------------------------------------------------------------------------------

struct ScanCase {
  const char* Name;
  const char16_t* Text;
  const char16_t* Expected;
  // The names in order of appearance, one entry for each place in the text, so ":a,:a" expects "a"
  // twice.
  std::vector<UnicodeString> Params;
};

TEST(QueryScanner, RewritesParametersAndLeavesLiteralsAndCommentsAlone) {
  const ScanCase cases[] = {
      {"where, literal, line comment", u"SELECT * FROM T WHERE A = :A AND B = ':B' -- :C\n",
       u"SELECT * FROM T WHERE A = ? AND B = ':B' -- :C\n", {u"A"}},
      {"slash line comment ends at CR", u"// :x\r\n:y\n", u"// :x\r\n?\n", {u"y"}},
      {"quoted name with a blank", u"A = :\"first name\" AND B\n", u"A = ? AND B\n", {u"first name"}},
      {"double colon stays", u"CAST(A AS INT)::TEXT, :p\n", u"CAST(A AS INT)::TEXT, ?\n", {u"p"}},
      {"repeated names each make a parameter", u":a,:a\n", u"?,?\n", {u"a", u"a"}},
      {"terminators end a name", u"(:p1+:p2)*:p3<:p4;\n", u"(?+?)*?<?;\n", {u"p1", u"p2", u"p3", u"p4"}},
      {"dots and letters beyond ASCII continue a name", u":t.col\u00e9x\u4e2d=1\n", u"?=1\n",
       {u"t.col\u00e9x\u4e2d"}},
      {"block comments nest", u"/* :a /* :b */ :c */ :d\n", u"/* :a /* :b */ :c */ ?\n", {u"d"}},
      {"doubled quote reopens the literal", u"'it''s :a' :b\n", u"'it''s :a' ?\n", {u"b"}},
      {"other quote nests inside a literal", u"\"x 'y :a' z :c\" :b\n", u"\"x 'y :a' z :c\" ?\n", {u"b"}},
      {"unterminated literal runs to the end", u"'abc :x\n", u"'abc :x\n", {}},
      {"a lone minus is no comment", u"a - :x\n", u"a - ?\n", {u"x"}},
      {"unterminated quoted name takes the rest", u"A = :\"abc", u"A = ?", {u"abc"}},
      {"colon at the very end", u"A :", u"A ?", {u""}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    db::TParams params;
    EXPECT_EQ(UnicodeString(c.Expected), TzfQuery::ScanSQLParams(c.Text, true, &params));
    EXPECT_EQ(c.Params, Names(params));
    for (int32_t i = 0; i < params.Count(); ++i) {
      // The text tells nothing about type or direction, so both stay unknown until the caller or a
      // value sets them.
      EXPECT_EQ(db::ftUnknown, params[i].DataType());
      EXPECT_EQ(db::ptUnknown, params[i].ParamType());
    }
  }
  // Without the create flag only the text is rewritten.
  db::TParams none;
  // The list is passed in although the flag is off, to show that the flag alone decides whether it
  // is filled.
  EXPECT_EQ(UnicodeString(u"?"), TzfQuery::ScanSQLParams(u":a", false, &none));
  EXPECT_EQ(0, none.Count());
}

// Five levels of literals at most: a sixth quote closes instead of nesting.
TEST(QueryScanner, LiteralsNestFiveLevelsDeep) {
  // Levels: ' " ' " ' then a " closes nothing new (it is not the innermost ') and stays text; the
  // following ' closes level 5 and the rest unwinds.
  const UnicodeString text = u"'\"'\"'\"'\"'\"' :p\n";
  db::TParams params;
  EXPECT_EQ(UnicodeString(u"'\"'\"'\"'\"'\"' ?\n"), TzfQuery::ScanSQLParams(text, true, &params));
  EXPECT_EQ(std::vector<UnicodeString>{u"p"}, Names(params));
}

// ---- parameter values -------------------------------------------------------------------------------

TEST(StatementParams, OpenArrayValuesTakeTheirKindsType) {
  db::TParams params;
  struct Case {
    TzfVarRec Value;
    db::TFieldType Type;
    rtl::Variant Expected;
  };
  // The parameters are created with an unknown type, so the type checked below comes from the
  // value alone. Narrow characters and strings give ftString, UTF-16 strings give ftWideString.
  const Case cases[] = {
      {TzfVarRec(int32_t{5}), db::ftInteger, rtl::Variant(5)},
      {TzfVarRec(true), db::ftBoolean, rtl::Variant(true)},
      {TzfVarRec('c'), db::ftString, rtl::Variant(u"c")},
      {TzfVarRec(2.5), db::ftFloat, rtl::Variant(2.5)},
      {TzfVarRec("ansi"), db::ftString, rtl::Variant(u"ansi")},
      {TzfVarRec(std::string("str")), db::ftString, rtl::Variant(u"str")},
      {TzfVarRec(rtl::Currency::FromScaled(12345)), db::ftCurrency, rtl::Variant(rtl::Currency::FromScaled(12345))},
      {TzfVarRec(u"wide"), db::ftWideString, rtl::Variant(u"wide")},
      {TzfVarRec(UnicodeString(u"uni")), db::ftWideString, rtl::Variant(u"uni")},
      {TzfVarRec(int64_t{1} << 40), db::ftLargeint, rtl::Variant(int64_t{1} << 40)},
  };
  for (const Case& c : cases) {
    db::TParam& p = params.CreateParam(db::ftUnknown, u"P", db::ptInput);
    AssignParamValue(p, c.Value);
    EXPECT_EQ(c.Type, p.DataType());
    // Compared as text, since a parameter may hold its value in another variant kind than the
    // expected one.
    EXPECT_EQ(c.Expected.AsString(), p.Value().AsString());
    EXPECT_TRUE(p.Bound());
  }
}

TEST(StatementParams, ValuesSkipOutputParametersAndRefuseWhatNoParameterTakes) {
  db::TParams params;
  params.CreateParam(db::ftUnknown, u"In", db::ptInput);
  params.CreateParam(db::ftUnknown, u"Out", db::ptOutput);
  params.CreateParam(db::ftUnknown, u"Both", db::ptInputOutput);
  params.CreateParam(db::ftUnknown, u"Res", db::ptResult);
  params.CreateParam(db::ftUnknown, u"", db::ptUnknown);
  // Three values meet five parameters. In takes 1, Out is skipped, Both takes 2, Res is skipped,
  // and the unnamed one gets the nil pointer, which changes nothing. Values are thus matched by
  // order among the parameters that take input, not by index.
  AssignParamValues(params, {TzfVarRec(int32_t{1}), TzfVarRec(int32_t{2}), TzfVarRec(nullptr)});
  EXPECT_EQ(1, params[0].Value().AsInteger());
  EXPECT_TRUE(params[1].IsNull());
  EXPECT_EQ(2, params[2].Value().AsInteger());
  EXPECT_TRUE(params[4].IsNull());  // a nil pointer leaves it as it is

  // A cleared variant clears; another parameter is assigned as an object.
  AssignParamValue(params[0], TzfVarRec(rtl::Variant()));
  EXPECT_TRUE(params[0].IsNull());
  AssignParamValue(params[0], TzfVarRec::Object(&params[2]));
  EXPECT_EQ(2, params[0].Value().AsInteger());

  // Supplies a non-null address for the kinds that carry a pointer; a null one could be taken as
  // the nil that is silently accepted above. A single UTF-16 character is refused too, although a
  // narrow one is a valid string value.
  int anything = 0;
  for (const TzfVarRec& bad : {TzfVarRec::RawPointer(&anything), TzfVarRec::OtherObject(&anything),
                               TzfVarRec::Class(&anything), TzfVarRec::Interface(&anything), TzfVarRec(u'w')}) {
    EXPECT_TRUE(RaisesText([&] { AssignParamValue(params[0], bad, 0); }, u"Invalid value for param 'In'"));
    // A parameter without a name is identified in the message by the index passed as the last
    // argument.
    EXPECT_TRUE(RaisesText([&] { AssignParamValue(params[4], bad, 4); }, u"Invalid value for param '<UnnamedParam:4>'"));
  }

  // The entry put in beforehand must be gone afterwards: the result replaces the list and is not
  // added to it. In and the unnamed parameter of unknown direction are left out.
  TzfDynVariantArray out{rtl::Variant(99)};
  params[1].SetValue(rtl::Variant(7));
  GetOutputParamValues(params, out);
  ASSERT_EQ(3u, out.size());  // Out, Both, Res in order
  EXPECT_EQ(7, out[0].AsInteger());
  EXPECT_EQ(2, out[1].AsInteger());
  EXPECT_TRUE(out[2].IsEmptyOrNull());
}

// ---- query properties ---------------------------------------------------------------------------------

TEST(QueryProperties, SqlScansParametersAndKeepsValuesByName) {
  TzfQuery q;
  // The statement is kept as a list of lines, which is why Text() ends with a line break that the
  // assigned string does not have.
  q.SetSQL(u"SELECT * FROM T WHERE A = :A AND B = :B");
  EXPECT_EQ(UnicodeString(u"SELECT * FROM T WHERE A = ? AND B = ?\n"), q.Text());
  ASSERT_EQ(2, q.Params().Count());
  q.ParamByName(u"B").SetValue(rtl::Variant(5));
  // The new text is scanned again and values are carried over by name. B moves from index 1 to
  // index 0 and keeps its 5, A disappears, and C is new.
  q.SetSQL(u"UPDATE T SET B = :B, C = :C");
  EXPECT_EQ((std::vector<UnicodeString>{u"B", u"C"}), Names(q.Params()));
  EXPECT_EQ(5, q.ParamByName(u"B").Value().AsInteger());

  q.SetParamCheck(false);
  q.SetSQL(u"SELECT :X FROM T");
  EXPECT_EQ(UnicodeString(u"SELECT :X FROM T\n"), q.Text());  // passed unchanged
  EXPECT_EQ((std::vector<UnicodeString>{u"B", u"C"}), Names(q.Params()));  // left as they were

  q.SetSQL(u"SELECT 1\nFROM T");
  EXPECT_EQ(2, q.SQL().Count());
}

TEST(QueryProperties, TextIsCutAtItsFirstNul) {
  TzfQuery q;
  UnicodeString text = u"SELECT :A ";
  // The NUL is appended as a character because a literal containing one would end at it when it is
  // converted to a string.
  text.push_back(u'\0');
  text += u" :B";
  q.SetSQL(text);
  EXPECT_EQ(UnicodeString(u"SELECT ? "), q.Text());
  EXPECT_EQ(2, q.Params().Count());  // scanned whole, cut afterwards
}

// ---- without an SQL engine ------------------------------------------------------------------------------

class NoSqlEngine : public ClientTableTest {
 protected:
  // The table exists and has records, so an error in these tests comes from the absent SQL engine
  // and not from an absent table.
  void SetUp() override {
    ClientTableTest::SetUp();
    Build(u"People");
    Fill(u"People", {1, 2, 3});
  }
};

TEST_F(NoSqlEngine, StatementsRaiseThatAnSqlEngineIsRequired) {
  TzfQuery q;
  q.SetName(u"Query1");
  q.SetDatabase(Db.get());
  q.SetSQL(u"SELECT * FROM People");
  // The brackets hold the same code twice, in hexadecimal and in decimal: $3001 is 12289.
  const UnicodeString expected = u"ZofrinDB: Query1: An SQL Engine is required [$3001/12289]";
  EXPECT_EQ(expected, ClientErrorText([&] { q.Open(); }));
  EXPECT_EQ(expected, ClientErrorText([&] { q.Prepare(); }));
  EXPECT_EQ(expected, ClientErrorText([&] { q.ExecSQL(); }));
  EXPECT_FALSE(q.Prepared());
  EXPECT_FALSE(q.Active());

  TzfStoredProc p;
  p.SetDatabase(Db.get());
  p.SetStoredProcName(u"Proc");
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { p.ExecProc(); }));

  // The lack of a text is reported ahead of the lack of an SQL engine, so the message differs from
  // the one above.
  TzfQuery empty;
  empty.SetDatabase(Db.get());
  EXPECT_TRUE(RaisesText([&] { empty.Open(); }, u"No SQL statement specified"));
}

TEST_F(NoSqlEngine, DatabaseAndSessionStatementCallsRaise12289) {
  rtl::TStringList list;
  TzfSqlParamList params;
  TzfDynVariantArray results;
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { Db->ExecQuery(u"SELECT 1", {}, results); }));
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { Db->OpenQuery(u"SELECT 1", {}, 0, false); }));
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { Db->GetStoredProcNames(&list); }));
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { Db->GetStoredFuncParams(u"F", params); }));
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { Db->ExecStoredProc(u"P", {}, results); }));
  EXPECT_EQ(0, Db->DataSetCount());  // the short-lived datasets are gone

  // The alias leads to the fixture's own directory. The session opens a database of its own for
  // it, and that one has to be closed again even though the call raised an error.
  Session->AddAlias(u"Data", rtl::u16(Dir.Path.string()), false);
  EXPECT_EQ(zfErrNotSupported, ClientErrorCode([&] { Session->GetStoredProcNames(u"Data", &list); }));
  EXPECT_FALSE(Session->FindDatabase(u"Data")->IsActive());  // its state put back
  EXPECT_EQ(zfErrInvalidParam, ClientErrorCode([&] { Session->GetStoredFuncNames(u"Data", nullptr); }));
  EXPECT_EQ(10014u, ClientErrorCode([&] { Session->GetStoredProcParams(u"", u"P", params); }));
  EXPECT_EQ(zfErrObjNotFound, ClientErrorCode([&] { Session->GetStoredProcParams(u"Data", u"", params); }));
}

TEST_F(NoSqlEngine, PassThroughWithoutATransportAnswersItsDefaults) {
  // The plain call answers 0 while the timed ones answer 11278. The stream form is given null for
  // both streams and still has to return that code.
  EXPECT_EQ(0, Session->PassThrough(5));
  int32_t result = -1;
  EXPECT_EQ(11278u, Session->TimedPassThrough(0, 5, result));
  EXPECT_EQ(11278u, Session->TimedPassThroughStream(100, nullptr, nullptr));
  Session->TimedNotify(0);
}

// ---- with a test SQL engine --------------------------------------------------------------------------------

// A statement whose streams promise a text of 0x7FFFFFFF bytes and hold none of it: the log line
// of a result, or the error text of a failed execution (with ExecCode).
class TDamagedTextStatement : public TTestStatement {
 public:
  TDamagedTextStatement(TzfAbstractDatabase* aDatabase, uint32_t aTimeout, TTestSqlEngine* aEngine, uint32_t aExecCode)
      : TTestStatement(aDatabase, aTimeout, aEngine), ExecCode(aExecCode) {}
  uint32_t Exec(TzfAbstractCursor*& aCursor, TzfOpenMode, rtl::TStream* aStream) override {
    aCursor = nullptr;
    // The failing form puts its error text at the start of the stream: here a length with not one
    // byte of text behind it.
    if (ExecCode != 0) {
      aStream->SetPosition(0);
      zfTestWriteInt32(*aStream, 0x7FFFFFFF);
      return ExecCode;
    }
    // The reader continues from the position it finds after Exec, so the position is put back to
    // where the results begin. The stream then holds 16 bytes: no rows, no records, one log line,
    // and the impossible length of that line.
    const int64_t start = aStream->GetPosition();
    for (int32_t v : {0, 0, 1, 0x7FFFFFFF}) zfTestWriteInt32(*aStream, v);  // rows, records, lines, length
    aStream->SetPosition(start);
    return 0;
  }
  uint32_t ExecCode;
};

class TDamagedTextSqlEngine : public TTestSqlEngine {
 public:
  uint32_t StatementAlloc(TzfAbstractDatabase* aDatabase, TzfAbstractStatement*& aStatement,
                          uint32_t aTimeout) override {
    // The code is copied into the statement when it is allocated. A test has to set ExecCode
    // before the query runs; a later change does not reach a statement that already exists.
    aStatement = zfCreateServerObject<TDamagedTextStatement>(aDatabase, aTimeout, this, ExecCode);
    return 0;
  }
  uint32_t ExecCode = 0;
};

// The peak resident memory of the process so far, in bytes.
int64_t PeakResidentBytes() {
  // Linux reports ru_maxrss in kilobytes, hence the factor 1024. The value is a peak and does not
  // fall, so the difference of two readings shows growth beyond the earlier peak and not memory
  // that was used and given back below it.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_maxrss} * 1024;
}

class Statements : public ClientTableTest {
 protected:
  // The table is built and filled first, and the SQL engine comes last because installing it
  // closes and reopens everything. The records survive this, since the table is stored in the
  // fixture's directory.
  void SetUp() override {
    ClientTableTest::SetUp();
    Build(u"People");
    Fill(u"People", {1, 2, 3});
    UseSqlEngine(new TTestSqlEngine());
  }
  // The engine runs its statements through aSql (which the fixture takes).
  void UseSqlEngine(TTestSqlEngine* aSql) {
    // Closes from the inside out, since the SQL engine is exchanged while the server engine is
    // stopped. The server engine is pointed at aSql before Sql.reset frees the one used so far, so
    // it does not keep a pointer to a freed object. Opening the database starts the session again.
    Db->Close();
    Session->Close();
    Engine->Close();
    Engine->SetSqlEngine(aSql);
    Sql.reset(aSql);
    Engine->Open();
    Db->Open();
  }
  // The base class lets go of the client side first. The server engine follows, because it still
  // points at the SQL engine that is released last.
  void TearDown() override {
    ClientTableTest::TearDown();
    Engine.reset();
    Sql.reset();
  }
  // Makes a query that is neither prepared nor opened. Its name turns up in error messages, and
  // several tests look for "Query1" there.
  rtl::TComponentPtr<TzfQuery> Query(const UnicodeString& aSql) {
    rtl::TComponentPtr<TzfQuery> q(new TzfQuery());
    q->SetName(u"Query1");
    q->SetDatabase(Db.get());
    q->SetSQL(aSql);
    return q;
  }
  // Starts at the first record wherever the dataset stands, and leaves it at the end. A caller
  // that needs the position has to save it.
  static std::vector<int32_t> QueryIDs(TzfDataset& aDataSet) {
    std::vector<int32_t> ids;
    for (aDataSet.First(); !aDataSet.Eof(); aDataSet.Next()) ids.push_back(aDataSet.FieldByName(u"ID").GetAsInteger());
    return ids;
  }
  // A catalogue table of text columns, one record per row.
  void Catalogue(const UnicodeString& aName, const std::vector<UnicodeString>& aColumns,
                 const std::vector<std::vector<UnicodeString>>& aRows) {
    auto dict = std::make_unique<TzfServerDataDict>();
    for (const UnicodeString& c : aColumns) dict->tdFieldsDescriptor->AddField(c, u"", zftWideString, 40, 0, false, nullptr);
    ASSERT_EQ(Db->AbstractDatabase()->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u);
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->AbstractDatabase()->CursorOpen(c, aName, u"", omReadWrite, smShared, 2000, false), 0u);
    uint8_t* b = c->RecordBufferAlloc();
    for (const auto& row : aRows) {
      // One buffer serves all rows, so it is cleared before each. Without this a row with fewer
      // values than columns would inherit fields from the row before it.
      c->RecordBufferClear(b);
      for (size_t i = 0; i < row.size(); ++i) c->SetFieldFromVariant(b, static_cast<int32_t>(i), rtl::Variant(row[i]));
      EXPECT_EQ(c->RecordInsert(zfltNoLock, b), 0u);
    }
    // The buffer came from the cursor, so it is given back before the cursor is freed.
    c->RecordBufferFree(b);
    c->Free();
  }

  rtl::TComponentPtr<TTestSqlEngine> Sql;
};

TEST_F(Statements, AQueryShowsItsResultCursor) {
  auto q = Query(u"SELECT * FROM People");
  q->Open();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), QueryIDs(*q));
  EXPECT_EQ(3, q->RecordsRead());
  // A statement that returns a cursor has no count of changed rows, and -1 says so; a 0 would mean
  // that it ran and changed nothing.
  EXPECT_EQ(-1, q->RowsAffected());
  ASSERT_EQ(1, q->Log().Count());
  EXPECT_EQ(u"ran", q->Log()[0]);
  EXPECT_FALSE(q->CanModify());
  EXPECT_FALSE(q->Prepared());  // run directly
  ASSERT_EQ(1u, Sql->Calls.size());
  EXPECT_TRUE(Sql->Calls[0].ExecDirect);
  EXPECT_EQ(1, Db->QueryCount());
  EXPECT_TRUE(RaisesText([&] { q->ExecSQL(); }, db::kSDataSetOpen));
  q->Close();

  // Set while the query is closed and effective at the next open. Modifying needs RequestLive and
  // the absence of ReadOnly, and the latter is respected even on an open query.
  q->SetRequestLive(true);
  q->Open();
  EXPECT_TRUE(q->CanModify());
  q->SetReadOnly(true);
  EXPECT_FALSE(q->CanModify());
}

TEST_F(Statements, PreparedStaysPreparedUntilTheTextChanges) {
  auto q = Query(u"SELECT * FROM People");
  q->Prepare();
  EXPECT_TRUE(q->Prepared());
  q->Open();
  q->Close();
  EXPECT_TRUE(q->Prepared());  // prepared before the open: kept
  EXPECT_FALSE(Sql->Calls.back().ExecDirect);
  // Assigning a text equal to the present one is no change and keeps the prepared statement. The
  // different text below drops it, and so does closing the database.
  q->SetSQL(u"SELECT * FROM People");  // the same text
  EXPECT_TRUE(q->Prepared());
  q->SetSQL(u"SELECT * FROM Other");
  EXPECT_FALSE(q->Prepared());
  q->Prepare();
  Db->Close();  // the database takes the statements with it
  EXPECT_FALSE(q->Prepared());
}

TEST_F(Statements, ParametersTravelInEngineFormAndOutputsComeBack) {
  auto q = Query(u"UPDATE People SET Name = :N WHERE ID = :ID RETURNING :Out, :Twice");
  q->ParamByName(u"N").SetDataType(db::ftWideString);
  q->ParamByName(u"N").SetValue(rtl::Variant(u"x"));
  q->ParamByName(u"ID").SetDataType(db::ftInteger);
  q->ParamByName(u"ID").SetValue(rtl::Variant(2));
  // The scan leaves the direction unknown, so a parameter that should bring a value back has to be
  // marked by hand before the run.
  q->ParamByName(u"Out").SetParamType(db::ptOutput);
  q->ParamByName(u"Out").SetDataType(db::ftInteger);
  q->ParamByName(u"Twice").SetParamType(db::ptInputOutput);
  q->ParamByName(u"Twice").SetDataType(db::ftInteger);
  q->ParamByName(u"Twice").SetValue(rtl::Variant(21));
  q->ExecSQL();
  EXPECT_EQ(4, q->RowsAffected());
  ASSERT_EQ(1u, Sql->Calls.size());
  const TzfSqlParamList& sent = Sql->Calls[0].Params;
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(u"N", sent[0].Name);
  EXPECT_EQ(zftWideString, sent[0].FieldType);
  EXPECT_EQ((TByteDynArray{u'x', 0, 0, 0}), sent[0].Data);  // UTF-16 with its terminator
  EXPECT_EQ(zftInt32, sent[1].FieldType);
  EXPECT_EQ((TByteDynArray{2, 0, 0, 0}), sent[1].Data);
  EXPECT_EQ(zfptOutput, sent[2].ParamType);
  EXPECT_TRUE(sent[2].Data.empty());  // NULL: no data
  // The test engine answers 7 for an output parameter and twice the input for one that goes both
  // ways, so 21 comes back as 42.
  EXPECT_EQ(7, q->ParamByName(u"Out").Value().AsInteger());
  EXPECT_EQ(42, q->ParamByName(u"Twice").Value().AsInteger());
  EXPECT_FALSE(q->Active());
}

// A query opened only for its field definitions runs with its NULL parameters of other than text
// types set to 0, and they are NULL again afterwards, also when that open fails.
TEST_F(Statements, FieldDefinitionsOpenRunsWithNullParametersAsZero) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto q = Query(u"SELECT * FROM People WHERE ID = :ID AND Name = :N AND Memo = :M AND Score = :S");
    q->ParamByName(u"ID").SetDataType(db::ftInteger);
    q->ParamByName(u"N").SetDataType(db::ftWideString);
    q->ParamByName(u"M").SetDataType(db::ftMemo);
    q->ParamByName(u"S").SetDataType(db::ftInteger);
    q->ParamByName(u"S").SetValue(rtl::Variant(7));
    Sql->Calls.clear();
    // The failure is placed at execution, after the parameters have been sent. Calls therefore has
    // its one entry in both passes, and the values sent can be checked the same way.
    Sql->FailAt(fails ? TTestSqlEngine::Exec : TTestSqlEngine::None, fails ? zfErrInvalidParam : 0, "");
    if (fails) {
      EXPECT_EQ(zfErrInvalidParam, ClientErrorCode([&] { q->InitFieldDefs(); }));
    } else {
      q->InitFieldDefs();
      EXPECT_EQ(3, q->FieldDefs().Count());
    }
    ASSERT_EQ(1u, Sql->Calls.size());
    const TzfSqlParamList& sent = Sql->Calls[0].Params;
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ((TByteDynArray{0, 0, 0, 0}), sent[0].Data);  // ID: 0
    EXPECT_TRUE(sent[1].Data.empty());                     // text kinds stay NULL
    EXPECT_TRUE(sent[2].Data.empty());
    EXPECT_EQ((TByteDynArray{7, 0, 0, 0}), sent[3].Data);
    EXPECT_TRUE(q->ParamByName(u"ID").IsNull());
    EXPECT_EQ(7, q->ParamByName(u"S").Value().AsInteger());
    EXPECT_FALSE(q->Active());
  }
}

// BCD parameters go in their storage forms: the precision and scale the form needs come from the
// parameter's definition when it has one, else from its value, which then arrives unchanged.
TEST_F(Statements, BcdParametersTakePrecisionAndScaleFromDefinitionOrValue) {
  struct TCase {
    db::TFieldType Type;
    int32_t Precision, Scale;  // the definition; 0: none
    const char16_t* Value;
    const char16_t* Sent;  // nullptr: refused with 9985
  };
  // Precision 5 with scale 2 leaves three digits before the point, so 999.99 fits and 12345.6 is
  // refused; precision 4 with scale 1 refuses 12345 in the same way. For ties, 1.005 lies between
  // 1.00 and 1.01 and takes the even last digit, giving 1, just as 123.45 becomes 123.4.
  const TCase cases[] = {
      {db::ftBCD, 0, 0, u"12.5", u"12.5"},
      {db::ftBCD, 0, 0, u"-0.0625", u"-0.0625"},
      {db::ftBCD, 0, 0, u"-922337203685.4775", u"-922337203685.4775"},
      {db::ftBCD, 5, 2, u"1.005", u"1"},  // to two places, ties to even
      {db::ftBCD, 5, 2, u"999.99", u"999.99"},
      {db::ftBCD, 5, 2, u"12345.6", nullptr},
      {db::ftFMTBcd, 0, 0, u"123.456", u"123.456"},
      {db::ftFMTBcd, 0, 0, u"-0.000001", u"-0.000001"},
      {db::ftFMTBcd, 0, 0, u"12345678901234567890123456789.123", u"12345678901234567890123456789.123"},
      {db::ftFMTBcd, 6, 1, u"123.45", u"123.4"},
      {db::ftFMTBcd, 4, 1, u"12345", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Value));
    auto q = Query(u"UPDATE People SET Price = :P");
    db::TParam& p = q->ParamByName(u"P");
    p.SetDataType(c.Type);
    p.SetPrecision(c.Precision);
    p.SetNumericScale(c.Scale);
    rtl::TBcd value;
    ASSERT_TRUE(rtl::TryStrToBcd(c.Value, value));
    // An ftBCD parameter is given a Currency, which has four decimal places, and an ftFMTBcd one
    // the full decimal. The values for ftBCD in the table therefore have no more than four places.
    p.SetValue(c.Type == db::ftBCD ? rtl::Variant(rtl::Variant(value).AsCurrency()) : rtl::Variant(value));
    Sql->Calls.clear();
    if (!c.Sent) {
      EXPECT_EQ(zfErrOutOfRange, ClientErrorCode([&] { q->ExecSQL(); }));
      continue;
    }
    q->ExecSQL();
    ASSERT_EQ(1u, Sql->Calls.size());
    const TzfSqlParamDesc& sent = Sql->Calls[0].Params.at(0);
    rtl::Variant back;
    // The bytes sent are turned back into a value, so the comparison is about the number and does
    // not depend on how the storage form lays it out.
    VariantFromBuffer(sent.FieldType, 0, static_cast<int32_t>(sent.Data.size()), 0, sent.Data.data(),
                      static_cast<int32_t>(sent.Data.size()), back);
    EXPECT_EQ(c.Type == db::ftBCD ? zftBCD : zftFmtBCD, sent.FieldType);
    EXPECT_EQ(UnicodeString(c.Sent), rtl::BcdToStr(back.AsBcd()));
  }
}

// A text value an ftBCD or ftFMTBcd parameter cannot hold (no number, or one beyond its form) is
// refused as the other decimal values are: 9985 naming the dataset, never the conversion's own
// error, and never with the other decimal type's name.
TEST_F(Statements, DecimalParametersRefuseTextTheyCannotHoldWith9985) {
  struct TCase {
    db::TFieldType Type;
    int32_t Precision, Scale;  // the definition; 0: none
    const char16_t* Value;
  };
  const TCase cases[] = {
      {db::ftBCD, 0, 0, u"abc"},
      {db::ftBCD, 5, 2, u"abc"},
      {db::ftBCD, 0, 0, u"99999999999999999999"},
      {db::ftBCD, 5, 2, u"12345.6"},
      {db::ftFMTBcd, 0, 0, u"abc"},
      {db::ftFMTBcd, 6, 1, u"1.2.3"},
      {db::ftFMTBcd, 4, 1, u"12345"},
      {db::ftFMTBcd, 0, 0, u"1e400"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::u8(c.Value));
    SCOPED_TRACE(c.Type == db::ftBCD ? "ftBCD" : "ftFMTBcd");
    auto q = Query(u"UPDATE People SET Price = :P");
    db::TParam& p = q->ParamByName(u"P");
    p.SetDataType(c.Type);
    p.SetPrecision(c.Precision);
    p.SetNumericScale(c.Scale);
    p.SetValue(rtl::Variant(UnicodeString(c.Value)));
    Sql->Calls.clear();
    // The statement runs twice, once for the code and once for the text. Neither run may get as
    // far as the engine, which is why Calls has to be empty at the end.
    EXPECT_EQ(zfErrOutOfRange, ClientErrorCode([&] { q->ExecSQL(); }));
    const UnicodeString text = ClientErrorText([&] { q->ExecSQL(); });
    EXPECT_NE(text.find(u"Query1"), UnicodeString::npos) << rtl::u8(text);
    if (c.Type == db::ftBCD) {
      EXPECT_EQ(text.find(u"FMTBcd"), UnicodeString::npos) << rtl::u8(text);
    }
    EXPECT_TRUE(Sql->Calls.empty());
  }
}

TEST_F(Statements, EachFailingStepRaisesItsMessage) {
  struct Case {
    TTestSqlEngine::TStep Step;
    const char16_t* Message;
  };
  const Case cases[] = {{TTestSqlEngine::Prepare, u"Query preparation failed: \r\nbroken"},
                        {TTestSqlEngine::SetParams, u"Query set parameters failed: \r\nbroken"},
                        {TTestSqlEngine::Exec, u"Query execution failed: \r\nbroken"},
                        {TTestSqlEngine::GetParams, u"Query get parameters failed: \r\nbroken"}};
  for (bool prepared : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(rtl::u8(c.Message));
      SCOPED_TRACE(prepared);
      auto q = Query(u"SELECT * FROM People WHERE ID = :ID");
      // Going both ways gives the step that sends parameters and the step that fetches them
      // something to do, so a failure can be placed in either.
      q->ParamByName(u"ID").SetParamType(db::ptInputOutput);
      q->ParamByName(u"ID").SetValue(rtl::Variant(1));
      // Removes the failure set by the previous case. Otherwise the Prepare in the next line could
      // fail before the step under test is reached.
      Sql->FailAt(TTestSqlEngine::None, 0, "");
      if (prepared) q->Prepare();
      Sql->FailAt(c.Step, zfErrInvalidParam, "broken");
      // The statement was prepared before the failure was set, so Open does not prepare again and
      // there would be no error to check.
      if (prepared && c.Step == TTestSqlEngine::Prepare) continue;  // prepared already
      const UnicodeString text = ClientErrorText([&] { q->Open(); });
      EXPECT_NE(text.find(c.Message), UnicodeString::npos) << rtl::u8(text);
      // The message of the step is put around the engine's text, but the engine's code stays:
      // $2702 is 9986 in hexadecimal.
      EXPECT_NE(text.find(u"[$2702/9986]"), UnicodeString::npos) << rtl::u8(text);
      EXPECT_FALSE(q->Active());
      EXPECT_EQ(nullptr, q->AbstractCursor());
    }
  }
  // Without an error text the plain code is raised.
  auto q = Query(u"SELECT * FROM People");
  Sql->FailAt(TTestSqlEngine::Exec, zfErrInvalidParam, "");
  EXPECT_EQ(UnicodeString(u"ZofrinDB: Query1: Invalid parameter. [$2702/9986]"), ClientErrorText([&] { q->Open(); }));
}

TEST_F(Statements, DamagedExecutionStreamIsAnErrorNotACrash) {
  auto q = Query(u"UPDATE People");
  Sql->MissingLogLines = 1000000;  // counts lines the stream does not hold
  EXPECT_EQ(zfErrIncompatibleStream, ClientErrorCode([&] { q->ExecSQL(); }));
  Sql->MissingLogLines = 0;
  // The same query runs again after the failure, so the damaged stream left nothing behind that
  // blocks it. The empty second line still counts as a line.
  Sql->LogLines = {"fine", ""};
  q->ExecSQL();
  ASSERT_EQ(2, q->Log().Count());
  EXPECT_EQ(u"fine", q->Log()[0]);
}

// A text length in a statement's stream is checked against what the stream holds before anything
// is allocated for the text: a damaged length is an error at once, not gigabytes of zeros.
TEST_F(Statements, DamagedTextLengthIsRefusedBeforeItsTextIsAllocated) {
  auto* damaged = new TDamagedTextSqlEngine();
  // From here on the fixture owns the engine. The plain pointer stays valid for changing ExecCode
  // until another engine is installed or the test ends.
  UseSqlEngine(damaged);
  for (uint32_t execCode : {0u, zfErrInvalidParam}) {
    SCOPED_TRACE(execCode);
    damaged->ExecCode = execCode;
    auto q = Query(u"UPDATE People");
    // Read after the query exists, so the difference covers the run itself. The limit below is 256
    // MiB, while a text of the promised length would need about 2 GiB and go well past it.
    const int64_t before = PeakResidentBytes();
    // A damaged log line fails the run; a damaged error text is no text.
    EXPECT_EQ(execCode == 0 ? zfErrIncompatibleStream : execCode, ClientErrorCode([&] { q->ExecSQL(); }));
    EXPECT_LT(PeakResidentBytes() - before, int64_t{256} << 20);
  }
}

TEST_F(Statements, DatabaseOpensAndRunsStatements) {
  auto q = Db->OpenQuery(u"SELECT * FROM People", {}, 0, true);
  EXPECT_TRUE(q->Active());
  EXPECT_TRUE(q->RequestLive());
  EXPECT_EQ(3, static_cast<int32_t>(QueryIDs(*q).size()));
  // The query returned by OpenQuery belongs to the caller. Unless it is released here, the
  // database would still count a dataset at the end of the test.
  q.reset();

  TzfDynVariantArray results;
  // The values are taken in the order of the parameters: A gets 4 and B gets 1. Their types come
  // from the values, so the integer arrives as zftInt32. It is the second statement of the test,
  // after the OpenQuery above.
  Db->ExecQuery(u"UPDATE People SET ID = :A WHERE ID = :B", {TzfVarRec(int32_t{4}), TzfVarRec(int32_t{1})}, results);
  ASSERT_EQ(2u, Sql->Calls.size());
  EXPECT_EQ(2u, Sql->Calls.back().Params.size());
  EXPECT_EQ(zftInt32, Sql->Calls.back().Params[0].FieldType);
  EXPECT_TRUE(results.empty());

  Db->ExecQuery(u"SELECT :Out", {}, results);
  EXPECT_TRUE(results.empty());  // a parameter of unknown direction is no output

  const std::filesystem::path file = Dir.Path / "statement.sql";
  std::ofstream(file) << "DELETE FROM People WHERE ID = :ID\n";
  Db->ExecQueryFromFile(rtl::u16(file.string()), {TzfVarRec(int32_t{3})}, results);
  EXPECT_EQ(u"DELETE FROM People WHERE ID = ?\n", Sql->Calls.back().Text);
  EXPECT_EQ(zfErrCantOpenFile,
            ClientErrorCode([&] { Db->ExecQueryFromFile(rtl::u16((Dir.Path / "missing.sql").string()), {}, results); }));

  TzfMemoryStream stream;
  // Makes a wrong start visible: read from position 0, the text would begin with a line comment,
  // and the scanner would leave :N as it is.
  const std::string skip = "--";
  const std::string text = "UPDATE People SET Name = :N";
  stream.Write(skip.data(), 2);
  stream.Write(text.data(), static_cast<int32_t>(text.size()));
  stream.SetPosition(2);  // from the position on
  Db->ExecQueryFromStream(stream, {TzfVarRec(u"abc")}, results);
  EXPECT_EQ(u"UPDATE People SET Name = ?\n", Sql->Calls.back().Text);
  EXPECT_EQ(zftWideString, Sql->Calls.back().Params[0].FieldType);
  EXPECT_EQ(0, Db->DataSetCount());
}

TEST_F(Statements, StoredProceduresTakeTheirParametersFromTheCatalogue) {
  // The table and column names are those the client asks for. The test engine returns whole
  // tables, so the argument tables hold the rows of one routine; rows of a second one would show
  // up as parameters of the first.
  Catalogue(u"PROCEDURES", {u"PROCEDURE_NAME"}, {{u"AddOne"}, {u"Reset"}});
  Catalogue(u"PROCEDURE_ARGUMENTS",
            {u"PROCEDURE_NAME", u"PROCEDURE_ARGUMENT_NAME", u"PROCEDURE_ARGUMENT_TYPE", u"PROCEDURE_ARGUMENT_KIND"},
            {{u"AddOne", u"Value", u"INTEGER", u"INOUT"}, {u"AddOne", u"Result", u"INTEGER", u"RESULT"}});
  Catalogue(u"FUNCTIONS", {u"FUNCTION_NAME"}, {{u"Twice"}});
  Catalogue(u"FUNCTION_ARGUMENTS",
            {u"FUNCTION_NAME", u"FUNCTION_ARGUMENT_NAME", u"FUNCTION_ARGUMENT_TYPE", u"FUNCTION_ARGUMENT_KIND"},
            {{u"Twice", u"X", u"BIGINT", u"IN"}});

  rtl::TStringList names;
  Db->GetStoredProcNames(&names);
  ASSERT_EQ(2, names.Count());
  EXPECT_EQ(u"AddOne", names[0]);
  // The list still holds the two procedure names. A count of 1 shows that it is emptied before it
  // is filled.
  Db->GetStoredFuncNames(&names);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(u"Twice", names[0]);

  TzfSqlParamList params;
  Db->GetStoredProcParams(u"AddOne", params);
  ASSERT_EQ(2u, params.size());
  EXPECT_EQ(u"Value", params[0].Name);
  EXPECT_EQ(zftInt32, params[0].FieldType);
  EXPECT_EQ(zfptInputOutput, params[0].ParamType);
  EXPECT_EQ(zfptResult, params[1].ParamType);
  // The name went to the catalogue query as its one parameter.
  EXPECT_EQ(u"name", Sql->Calls.back().Params[0].Name);

  TzfDynVariantArray results;
  // Only Value takes input, so one value is enough although there are two parameters. Both bring
  // something back, in catalogue order: 8 comes back doubled as 16, and the result is 7.
  Db->ExecStoredProc(u"AddOne", {TzfVarRec(int32_t{8})}, results);
  EXPECT_EQ(stStoredProcedure, Sql->Calls.back().Type);
  EXPECT_EQ(u"AddOne", Sql->Calls.back().Text);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(16, results[0].AsInteger());
  EXPECT_EQ(7, results[1].AsInteger());

  auto list = Db->OpenStoredProc(u"ListPeople", {}, 0);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), QueryIDs(*list));
  EXPECT_EQ(stStoredProcedure, Sql->Calls.back().Type);
  list.reset();

  TzfStoredProc p;
  p.SetDatabase(Db.get());
  p.SetStoredProcName(u"AddOne");
  EXPECT_EQ(0, p.ParamCount());
  p.Prepare();  // fetches the parameters it has none of
  EXPECT_EQ(2, p.ParamCount());
  EXPECT_EQ(db::ftInteger, p.Params()[0].DataType());
  // Another name means other parameters, so the prepared state and the fetched list are both
  // dropped. The next Prepare or RefreshParam fetches them anew.
  p.SetStoredProcName(u"Reset");
  EXPECT_FALSE(p.Prepared());
  EXPECT_EQ(0, p.ParamCount());

  Session->AddAlias(u"Data", rtl::u16(Dir.Path.string()), false);
  Session->GetStoredProcNames(u"Data", &names);
  EXPECT_EQ(2, names.Count());
  Session->GetStoredProcParams(u"Data", u"AddOne", params);
  EXPECT_EQ(2u, params.size());
  EXPECT_FALSE(Session->FindDatabase(u"Data")->IsActive());

  // A name without procedure arguments takes the function's.
  Db->GetStoredFuncParams(u"Twice", params);
  ASSERT_EQ(1u, params.size());
  EXPECT_EQ(zftInt64, params[0].FieldType);
  EXPECT_EQ(zfptInput, params[0].ParamType);
  // Needed for the fallback to functions: with rows left here, the lookup for "Twice" would be
  // given the arguments of AddOne and would not go on to the function catalogue.
  Db->EmptyTable(u"PROCEDURE_ARGUMENTS", u"");  // (the test engine reads no WHERE)
  p.SetStoredProcName(u"Twice");
  p.RefreshParam();
  ASSERT_EQ(1, p.ParamCount());
  EXPECT_EQ(u"X", p.Params()[0].Name());
  EXPECT_EQ(db::ftLargeint, p.Params()[0].DataType());
  EXPECT_EQ(db::ptInput, p.Params()[0].ParamType());

}

TEST_F(Statements, DetailQueryTakesUnboundParametersFromItsMaster) {
  TzfTable* master = Table(u"People");
  master->Open();
  db::TDataSource source;
  source.SetName(u"Source1");
  source.SetDataSet(master);
  auto q = Query(u"SELECT * FROM People WHERE ID = :ID");
  q->SetDataSource(&source);
  q->Open();
  // The parameter has no value of its own and takes the master's field of the same name. The
  // master stands on its first record, so 1 is sent. The value is borrowed and not assigned, which
  // is why Bound() stays False and a later move can replace it.
  EXPECT_EQ((TByteDynArray{1, 0, 0, 0}), Sql->Calls.back().Params[0].Data);
  EXPECT_FALSE(q->ParamByName(u"ID").Bound());
  // The master's move runs the detail again with the new value.
  master->Next();
  EXPECT_TRUE(q->Active());
  EXPECT_EQ((TByteDynArray{2, 0, 0, 0}), Sql->Calls.back().Params[0].Data);
  // A bound parameter keeps its value.
  q->ParamByName(u"ID").SetValue(rtl::Variant(3));
  master->Next();
  EXPECT_EQ((TByteDynArray{3, 0, 0, 0}), Sql->Calls.back().Params[0].Data);

  // A source that this query feeds is refused.
  db::TDataSource own;
  own.SetName(u"Own");
  own.SetDataSet(q.get());
  EXPECT_TRUE(RaisesText([&] { q->SetDataSource(&own); }, u"Circular data link with data source [Own]"));
  q->Close();
}

}  // namespace
}  // namespace zf::test
