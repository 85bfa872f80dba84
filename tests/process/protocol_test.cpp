// The link between supervisor and worker on its own: every message crosses it whole, whatever its text and
// length; a line that is not a message, or a version that is not this one, is an error that says why.

#include "process/protocol.h"
#include "tests/support/fake_worker.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

namespace proto = salvage::protocol;

// Text that escaping must carry: TAB, CR, LF, backslashes, and a backslash before a letter of an escape.
const std::string kAwkward = "line one\r\nline\ttwo \\n \\\\t end\\";

// Cross sends one message from the worker through Encode and DecodeFromWorker. It checks that the
// first newline in the encoded line is its last character, so escaping kept any LF in the text out
// of the line. It strips that newline before decoding, because the decoder takes the line without
// its end.
proto::FromWorker Cross(const proto::FromWorker& message) {
  const std::string line = proto::Encode(message);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  return proto::DecodeFromWorker(line.substr(0, line.size() - 1));
}

// Each message is checked by its variant alternative and by re-encoding what was decoded. A few
// messages are also checked field by field.
TEST(Protocol, EveryMessageFromTheWorkerCrossesWhole) {
  // The counts 1 to 9 are all different, so two fields swapped by the encoder or the decoder would
  // show up. The texts hold TAB, CR and LF.
  report::TableFigures f;
  f.table = "T\tAB";
  f.read = 1;
  f.copied = 2;
  f.refused = 3;
  f.topReason = kAwkward;
  f.topReasonCount = 4;
  f.values = 5;
  f.recovered = 6;
  f.damagedRecords = 7;
  f.damagedPages = 8;
  f.readFailure = "bugcheck\r\n";
  f.fromPages = 9;
  f.stopped = true;
  f.notCopied = "an external table\tfile";
  // The list holds empty texts, negative counts such as -1, and a count past 32 bits. It also
  // holds names with quotes and leading or trailing blanks, which must keep their blanks.
  const std::vector<proto::FromWorker> messages = {
      proto::Connected{},
      proto::Progress{kAwkward},
      proto::PhaseBegan{proto::Phase::Generators},
      proto::PhaseBegan{proto::Phase::WaitingRows},
      proto::LogEntry{kAwkward},
      proto::LogEntry{""},
      proto::CountedLogEntry{kAwkward, 0},
      proto::CountedLogEntry{"x", -1},
      proto::Lost{{report::Loss::Kind::Value, "T\tAB", "K=1\\2", "C", kAwkward, 335544321L}},
      proto::TablesListed{1234567890123},
      proto::RowsExpected{"\"Odd name\" ", -1},
      proto::RowsExpected{"T", 300000},
      proto::TableStarted{"\"Odd name\" "},
      proto::TableHandled{" T"},
      proto::TableFinished{f},
      proto::TableCommitted{f},
      proto::Animation{true},
      proto::Rows{{10, 2, 300, 40}},
      proto::End{proto::End::How::Stopped, ""},
      proto::End{proto::End::How::Failed, kAwkward},
      // Longer than the pipe's buffer and than one read of it.
      proto::LogEntry{testsupport::LongLogEntry(70000)},
  };
  for (const auto& message : messages) {
    const auto crossed = Cross(message);
    // Comparing index() first means a message decoded as another kind fails here, before its
    // encodings are compared.
    ASSERT_EQ(crossed.index(), message.index());
    // Re-encoding gives one equality test for every kind of message. It cannot catch a field the
    // encoder leaves out, because both encodings would lack it.
    EXPECT_EQ(proto::Encode(crossed), proto::Encode(message));
  }
  // Field by field, for one of each shape.
  const auto figures = std::get<proto::TableFinished>(Cross(proto::TableFinished{f})).figures;
  // This field-by-field check catches what the comparison of encodings misses: a field that Encode
  // never writes.
  EXPECT_EQ(figures.table, f.table);
  EXPECT_EQ(figures.topReason, kAwkward);
  EXPECT_EQ(figures.readFailure, f.readFailure);
  EXPECT_EQ(figures.notCopied, f.notCopied);
  EXPECT_EQ(figures.damagedPages, 8);
  EXPECT_EQ(figures.fromPages, 9);
  EXPECT_TRUE(figures.stopped);
  // messages[8] is the Lost message, whose key holds a backslash and whose code needs a long.
  const auto loss = std::get<proto::Lost>(Cross(messages[8])).loss;
  EXPECT_EQ(loss.kind, report::Loss::Kind::Value);
  EXPECT_EQ(loss.key, "K=1\\2");
  EXPECT_EQ(loss.message, kAwkward);
  EXPECT_EQ(loss.code, 335544321L);
  const auto rows = std::get<proto::Rows>(Cross(proto::Rows{{10, 2, 300, 40}})).counts;
  EXPECT_EQ(rows.copiedInTable, 10);
  EXPECT_EQ(rows.failedInTable, 2);
  EXPECT_EQ(rows.copiedInRun, 300);
  EXPECT_EQ(rows.failedInRun, 40);
  // The 70000-character entry is longer than the pipe's buffer and than one read of it.
  EXPECT_EQ(std::get<proto::LogEntry>(Cross(messages.back())).text, testsupport::LongLogEntry(70000));
}

// The order sets every option away from its default, so a dropped field reads back as the default
// and fails its check.
TEST(Protocol, TheWorkOrderCrossesWithEveryOption) {
  proto::WorkOrder order;
  order.source = testsupport::LongLogEntry(70000);
  order.destination = "/tmp/dest\t.fdb";
  order.credentials.userName = "SYSDBA";
  order.credentials.password = "pa\\ss\nword";
  order.engine.exclusionFile = "/tmp/DoNotTransfer.ini";
  order.engine.deep = true;
  order.engine.readAhead = false;
  order.engine.batches = false;
  order.engine.sourceTableListUnreadable = true;
  // This is set to true only to show it does not cross: the check after decoding expects false.
  order.engine.sourceFromPages = true;  // the worker's own finding: not sent
  // The list holds an empty name and a trailing backslash. Both must keep their place and count.
  order.engine.tablesFromPages = {"A\tB", "", "C\\"};
  order.engine.waitingFolder = "/tmp/waiting";
  order.engine.takeOverWaitingRows = true;
  // Names that hold what separates the fields and lines of the link.
  salvage::DestinationKey primary{.kind = salvage::DestinationKey::Kind::Primary, .table = "T\tA",
                                  .constraint = "PK\n1", .index = "PK_IDX", .descending = true,
                                  .columns = {"ID", "B\\"}};
  // The referenced table holds a TAB and a referenced column ends in a backslash, as in the
  // primary key.
  salvage::DestinationKey foreign{.kind = salvage::DestinationKey::Kind::Foreign, .table = "D", .constraint = "FK",
                                  .index = "FK_IDX", .columns = {"T_ID", "T_B"}, .referencedTable = "T\tA",
                                  .referencedColumns = {"ID", "B\\"}, .onDelete = "CASCADE", .onUpdate = "SET NULL"};
  order.engine.keysOff = {primary, foreign};
  order.handled = {"X"};
  order.stop = true;
  order.probe = true;
  const std::string line = proto::Encode(order);
  // DecodeToWorker reads the supervisor's side of the link. Like Cross, it is given the line
  // without its newline.
  const auto crossed = std::get<proto::WorkOrder>(proto::DecodeToWorker(line.substr(0, line.size() - 1)));
  // EXPECT_TRUE with == keeps a failure from printing both 70000-character strings.
  EXPECT_TRUE(crossed.source == order.source) << "the long source differs";
  EXPECT_EQ(crossed.destination, order.destination);
  EXPECT_EQ(crossed.credentials.userName, order.credentials.userName);
  EXPECT_EQ(crossed.credentials.password, order.credentials.password);
  EXPECT_EQ(crossed.engine.exclusionFile, order.engine.exclusionFile);
  EXPECT_TRUE(crossed.engine.deep);
  EXPECT_FALSE(crossed.engine.readAhead);
  EXPECT_FALSE(crossed.engine.batches);
  EXPECT_TRUE(crossed.engine.sourceTableListUnreadable);
  EXPECT_FALSE(crossed.engine.sourceFromPages);
  EXPECT_EQ(crossed.engine.tablesFromPages, order.engine.tablesFromPages);
  EXPECT_EQ(crossed.engine.waitingFolder, order.engine.waitingFolder);
  EXPECT_TRUE(crossed.engine.takeOverWaitingRows);
  EXPECT_EQ(crossed.engine.keysOff, order.engine.keysOff);
  EXPECT_EQ(crossed.handled, order.handled);
  EXPECT_TRUE(crossed.stop);
  EXPECT_TRUE(crossed.probe);

  // The defaults cross as defaults: no list is taken for another.
  const std::string plain = proto::Encode(proto::WorkOrder{});
  // An empty order must come back with empty lists and readAhead still true. Otherwise an empty
  // list could be read as the next field.
  const auto back = std::get<proto::WorkOrder>(proto::DecodeToWorker(plain.substr(0, plain.size() - 1)));
  EXPECT_TRUE(back.handled.empty());
  EXPECT_TRUE(back.engine.tablesFromPages.empty());
  EXPECT_TRUE(back.engine.keysOff.empty());
  EXPECT_TRUE(back.engine.readAhead);
  EXPECT_FALSE(back.stop);
  const std::string stop = proto::Encode(proto::Stop{});
  // Stop is the other message to the worker. It decodes as its own alternative.
  EXPECT_TRUE(std::holds_alternative<proto::Stop>(proto::DecodeToWorker(stop.substr(0, stop.size() - 1))));
}

// Every case must throw Unreadable. The error must contain the expected words and stay under 400
// characters.
TEST(Protocol, ALineThatIsNoMessageIsAnErrorThatSaysWhy) {
  const struct {
    std::string line;
    std::string why;  // found in the error
  } cases[] = {
      {"", "a message of an unknown kind \"\""},
      {"P Transfering records", "a message of an unknown kind \"P Transfering records\""},
      {"rows\t1\t2\t3", "a message \"rows\" without its field failed_in_run"},
      {"rows\t1\t2\t3\tx", "a message \"rows\" whose field failed_in_run does not read"},
      {"rows\t1\t2\t3\t4 ", "whose field failed_in_run does not read"},
      {"rows\t1\t2\t3\t4\t5", "a message \"rows\" with fields past its own"},
      {"lost\t3\tT\t\t\t0\tm", "a message \"lost\" whose field kind does not read"},
      {"animation\t2", "a message \"animation\" whose field running does not read"},
      {"end\t3\tx", "a message \"end\" whose field how does not read"},
      {"phase\t-1", "a message \"phase\" whose field phase does not read"},
      {"tables_listed\t99999999999999999999", "whose field count does not read"},
      {"order\t" + std::string(300, 'x'), "..."},  // a long line is quoted by its start only
  };
  // The 300-character line passes the size check only because the error quotes just its start,
  // ending in "...".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      proto::DecodeFromWorker(c.line);
      ADD_FAILURE() << "read as a message";
    } catch (const proto::Unreadable& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 400u) << e.what();
    }
  }
  // The worker's messages are not the supervisor's, nor the other way round.
  EXPECT_THROW(proto::DecodeToWorker("connected"), proto::Unreadable);
  // "stop" is a message to the worker, so reading it as a message from the worker is an error.
  EXPECT_THROW(proto::DecodeFromWorker("stop"), proto::Unreadable);
  // A list whose length does not match its items: the order's last fields are its handled tables (none),
  // stop and probe.
  std::string order = proto::Encode(proto::WorkOrder{});
  // This drops the newline that Encode appends, leaving a line the decoder accepts.
  order.pop_back();
  EXPECT_NO_THROW(proto::DecodeToWorker(order));
  // rfind finds the last "\t0\t0\t0": the handled count 0, stop 0 and probe 0. Writing "\t2\t0\t0"
  // claims two handled tables where none follow, so the list's length no longer matches its items.
  const std::string wrongLength = order.substr(0, order.rfind("\t0\t0\t0")) + "\t2\t0\t0";
  EXPECT_THROW(proto::DecodeToWorker(wrongLength), proto::Unreadable);
}

TEST(Protocol, AnotherVersionOfTheLinkIsNamed) {
  // VersionLine ends in a newline, which is removed before CheckVersion.
  std::string mine = proto::VersionLine();
  ASSERT_EQ(mine.back(), '\n');
  mine.pop_back();
  EXPECT_NO_THROW(proto::CheckVersion(mine, "The worker"));
  try {
    // This line has the version line's form but the number 1, which differs from this build's
    // kVersion.
    proto::CheckVersion("data-salvage link 1", "The worker");
    ADD_FAILURE() << "another version passed";
  } catch (const proto::Unreadable& e) {
    // The whole text is compared. It names the speaker, both version numbers and what to do about
    // them.
    EXPECT_EQ(std::string(e.what()),
              "The worker speaks version 1 of the link between the programs, this program version " +
                  std::to_string(proto::kVersion) +
                  ": the programs come from different installations; install the program again");
  }
  try {
    // A line that is a message rather than a version line gets its own error, which quotes the
    // line.
    proto::CheckVersion("connected", "The worker");
    ADD_FAILURE() << "a message passed for the version";
  } catch (const proto::Unreadable& e) {
    EXPECT_EQ(std::string(e.what()),
              "The worker did not begin with the version of the link between the programs: \"connected\"");
  }
}

}  // namespace
