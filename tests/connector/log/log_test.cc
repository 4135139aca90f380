// The connector event log's lines in "connector.<name>": the event part with its detail list,
// the message's options in their printed forms, the cases that write nothing, and no password.
#include <gtest/gtest.h>

#include <string>

#include "config/confmask.h"
#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "tests/base/log_fixture.h"

namespace {

constexpr const char *kStamp = "2024-01-05 08:03:04.123456";

class EventLog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    ozm_init_options();
    c_ = connector_create("smsc1");
    c_->loglevel = XLOG_INFO;
    c_->logmessage = 160;
    cc_ = connectorchild_create(c_, 1);
    qe_ = qe_create();
  }
  void TearDown() override {
    hide_passwords = 1;
    qe_free0(qe_);
    connectorchild_destroy(cc_);
    connector_free(c_);
    LogFixture::TearDown();
  }
  std::string Lines() { return Exists("connector.smsc1") ? Read("connector.smsc1") : ""; }
  // The only line written, without its time stamp; "" when there is none.
  std::string Line() {
    std::string all = Lines();
    size_t n = std::string(kStamp).size();
    EXPECT_EQ(all.compare(0, n, kStamp), 0) << all;
    EXPECT_EQ(all.find('\n'), all.size() - 1) << all;
    return all.size() > n ? all.substr(n) : "";
  }
  // The logger keeps the file open (appending), so the file is emptied, not removed.
  void Clear() {
    if (Exists("connector.smsc1")) std::filesystem::resize_file(Path("connector.smsc1"), 0);
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  QE *qe_ = nullptr;
};

TEST_F(EventLog, EventPartAndDetailList) {
  struct Case {
    const char *what;
    connector_event_t event;
    int flags, errcode;
    const char *reason;
    const char *line;
  } const cases[] = {
      {"failure with reason", CONNECTOR_EVENT_RECEIVE, 0, 17, "flood",
       " (1) RECEIVE ERR (info=\"17 flood\")\n"},
      {"failure without reason: the code alone", CONNECTOR_EVENT_CONNECT, 0, 13, nullptr,
       " (1) CONNECT ERR (info=\"13\")\n"},
      {"success without reason: no list", CONNECTOR_EVENT_LOGIN, 1, 0, nullptr, " (1) LOGIN OK\n"},
      {"an empty reason counts as none", CONNECTOR_EVENT_LOGOUT, 1, 0, "", " (1) LOGOUT OK\n"},
      {"words in their order, then the reason", CONNECTOR_EVENT_DELETE, 0x3FF, 5, "x",
       " (1) DELETE OK (begin,end,query,delete,modify,dlr,notification,orphaned,info=\"5 x\")\n"},
  };
  for (const Case &k : cases) {
    Clear();
    connector_log(XLOG_INFO, k.event, cc_, logdata_create2(k.flags, k.errcode, k.reason));
    EXPECT_EQ(Line(), k.line) << k.what;
  }
}

TEST_F(EventLog, PduPartNumberAndOptionsInWalkOrder) {
  qe_option_add(qe_, OZM_KEY_DESTADDR, "4670");
  qe_option_add(qe_, OZM_KEY_SOURCEADDR, "123");
  qe_option_add(qe_, OZM_KEY_MESSAGE, "hello");
  qe_option_addint(qe_, OZM_KEY_PDUSEQMAX, 3);
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe_;
  pdu->seqno = 2;
  connector_log_qepdu(cc_, pdu, logdata_create1(1, 0));
  std::string line = Line();
  EXPECT_EQ(line.rfind(" (1) SEND OK (pdu=2/3) 002:123 008:4670 016:68656C6C6F 017:5", 0), 0)
      << line;
  EXPECT_NE(line.find(" 133:3"), std::string::npos) << line;
  qepdu_free(pdu);
}

TEST_F(EventLog, OptionForms) {
  struct Case {
    const char *what;
    int lognames, logmessage;
    int key;
    const char *value;
    const char *shown;  // null: the option is absent from the line
  } const cases[] = {
      {"number as three digits", 0, 160, OZM_KEY_DESTADDR, "4670", " 008:4670"},
      {"keyword with LOG_NAMES", 1, 160, OZM_KEY_DESTADDR, "4670", " DESTADDR:4670"},
      {"hex option", 0, 160, OZM_KEY_KEYWORD, "AB", " 116:4142"},
      {"hex option by keyword", 1, 160, OZM_KEY_KEYWORD, "AB", " KEYWORD:4142"},
      {"message cut to LOGMESSAGE, then its length", 0, 3, OZM_KEY_MESSAGE, "hello",
       " 016:68656C 017:5"},
      {"LOGMESSAGE 0 hides the message", 0, 0, OZM_KEY_MESSAGE, "hello", nullptr},
      {"a negative LOGMESSAGE shows no byte of it", 0, -1, OZM_KEY_MESSAGE, "hello", " 016: 017:5"},
      {"HEADER is never shown", 0, 160, OZM_KEY_HEADER, "From: x", nullptr},
      {"MESSAGE_NOT_PERSISTED is never shown", 0, 160, OZM_KEY_MESSAGE_NOT_PERSISTED, "secret",
       nullptr},
      {"an empty text is skipped", 0, 160, OZM_KEY_SMSCID, "", nullptr},
      {"password hidden", 0, 160, OZM_KEY_PASSWORD, "s3cret", " 023:*"},
      {"password hidden by keyword", 1, 160, OZM_KEY_PASSWORD, "s3cret", " PASSWORD:*"},
      {"custom option", 0, 160, OZM_KEY_CUSTOM_OPTION, "colour=dark blue",
       " 199:colour=dark+blue"},
      {"custom password option hidden", 0, 160, OZM_KEY_CUSTOM_OPTION, "smpp_password=s3cret",
       " 199:smpp_password=*"},
  };
  for (const Case &k : cases) {
    Clear();
    qe_free0(qe_);
    qe_ = qe_create();
    c_->flags3 = k.lognames ? CONNECTOR_FLAG3_LOG_NAMES : 0;
    c_->logmessage = k.logmessage;
    if (k.key == OZM_KEY_CUSTOM_OPTION) {
      const char *eq = strchr(k.value, '=');
      qe_option_add_custom(qe_, (int)(eq - k.value), k.value, eq + 1, (int)strlen(eq + 1));
    } else {
      qe_option_add(qe_, k.key, k.value);
    }
    connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe_, logdata_create1(1, 0));
    std::string line = Line();
    if (k.shown != nullptr) {
      EXPECT_NE(line.find(k.shown), std::string::npos) << k.what << ": " << line;
    } else {
      EXPECT_EQ(line.find(k.value[0] ? k.value : "\x01"), std::string::npos) << k.what << ": "
                                                                            << line;
      char number[8];
      snprintf(number, sizeof number, " %03d:", k.key);
      EXPECT_EQ(line.find(number), std::string::npos) << k.what << ": " << line;
    }
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << k.what << ": " << line;
  }
}

// Every byte value in hexadecimal, in a value long enough for the bulk encoder and in a message
// whose length leaves a tail; the option after them shows that the line goes on behind.
TEST_F(EventLog, HexadecimalOfEveryByte) {
  auto hex = [](const std::string &bytes) {
    std::string out;
    for (unsigned char b : bytes) {
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 15];
    }
    return out;
  };
  std::string all;
  for (int b = 0; b < 256; b++) all += (char)b;
  std::string text = "Your code is 123456. It expires soon.";
  qe_option_add(qe_, OZM_KEY_MESSAGE, text.c_str());
  qe_option_add2(qe_, OZM_KEY_SMPP_PDU_BODY, all.data(), (int)all.size());
  qe_option_add(qe_, OZM_KEY_SMSCID, "id7");
  connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
  std::string line = Line();
  EXPECT_NE(line.find(" 016:" + hex(text) + " 017:" + std::to_string(text.size()) + " "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" 196:" + hex(all) + "\n"), std::string::npos) << line;
  EXPECT_NE(line.find(" 064:id7"), std::string::npos) << line;
}

TEST_F(EventLog, PasswordShownOnlyWhenHidingIsOff) {
  qe_option_add(qe_, OZM_KEY_PASSWORD, "s3cret");
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_,
                logdata_create2(1, 0, "via http://user:s3cret@host/path"));
  connector_log(
      XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_,
      logdata_create2(1, 0, "bad address `http://user:s3cret@host/' or [ws://u:s3cret@h]"));
  connector_log_qe(cc_, CONNECTOR_EVENT_LOGIN, qe_, logdata_create1(1, 0));
  std::string hidden = Lines();
  EXPECT_EQ(hidden.find("s3cret"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find(" 023:*"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("http://***@host/path"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("`http://***@host/' or [***@h]"), std::string::npos) << hidden;

  Clear();
  hide_passwords = 0;
  connector_log_qe(cc_, CONNECTOR_EVENT_LOGIN, qe_, logdata_create1(1, 0));
  EXPECT_NE(Lines().find(" 023:s3cret"), std::string::npos) << Lines();
}

TEST_F(EventLog, MessageTypesMarkTheLine) {
  struct Case {
    int msgtype;
    const char *list;
  } const cases[] = {
      {OZM_MSGTYPE_DLR, " (dlr)"},
      {OZM_MSGTYPE_QUERY_RESP, " (query)"},
      {OZM_MSGTYPE_DELETE_RESP, " (delete)"},
      {OZM_MSGTYPE_MODIFY, " (modify)"},
      {OZM_MSGTYPE_NORMAL, " 025:1"},  // no list: the options follow the event part
  };
  for (const Case &k : cases) {
    Clear();
    qe_option_replaceint(qe_, OZM_KEY_MSGTYPE, k.msgtype);
    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
    std::string line = Line();
    EXPECT_EQ(line.rfind(std::string(" (1) SEND OK") + k.list, 0), 0) << k.msgtype << ": " << line;
  }
}

TEST_F(EventLog, NothingWritten) {
  // A delivery report tunnelled through is not an event of this connector.
  qe_option_replaceint(qe_, OZM_KEY_MSGTYPE, OZM_MSGTYPE_TUNNEL_DLR);
  connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe_, logdata_create1(1, 0));
  EXPECT_EQ(Lines(), "");

  // A level above the connector's.
  c_->loglevel = XLOG_WARNING;
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_, logdata_create1(1, 0));
  EXPECT_EQ(Lines(), "");
  connector_log(XLOG_WARNING, CONNECTOR_EVENT_LOGIN, cc_, logdata_create1(1, 0));
  EXPECT_NE(Lines(), "");
  Clear();

  // A loadable driver that keeps its own event log.
  c_->loglevel = XLOG_INFO;
  c_->protodriver->flags |= PROTODRIVER_NO_EVENTLOG;
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_, logdata_create1(1, 0));
  EXPECT_EQ(Lines(), "");

  // Null arguments: the record is still taken.
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, nullptr, logdata_create1(1, 0));
  connector_log_qe(nullptr, CONNECTOR_EVENT_SEND, nullptr, nullptr);
}

// A line about an instance decides before its arguments are evaluated: the thread's level, else
// the connector's (its DLR level for DLR lines); without an instance the thread's alone.
TEST_F(EventLog, InstanceLineArgumentsAreEvaluatedOnlyWhenWritten) {
  const struct {
    const char *what;
    int flags, thread_level, level, dlr_level;
    bool written;
  } cases[] = {
      {"debug line, every level at info", XLOG_DEBUG, XLOG_INFO, XLOG_INFO, XLOG_INFO, false},
      {"by the connector's level", XLOG_DEBUG, XLOG_INFO, XLOG_DEBUG, XLOG_INFO, true},
      {"by the thread's level", XLOG_DEBUG2, XLOG_DEBUG2, XLOG_INFO, XLOG_INFO, true},
      {"DLR line by the DLR level", XLOG_FAC_DLR | XLOG_DEBUG, XLOG_INFO, XLOG_INFO, XLOG_DEBUG,
       true},
      {"DLR line above the DLR level", XLOG_FAC_DLR | XLOG_DEBUG, XLOG_INFO, XLOG_DEBUG2,
       XLOG_INFO, false},
  };
  for (const auto &c : cases) {
    connector_set_loglevels(c_, c.level, c.dlr_level);
    thread_loglevel = c.thread_level;
    int read = 0, evaluated = 0;
    cc_log((read++, cc_), (read++, c.flags), "%s %d\n", c.what, ++evaluated);
    EXPECT_EQ(read, 2) << c.what;
    EXPECT_EQ(evaluated, c.written ? 1 : 0) << c.what;
  }
  connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
  thread_loglevel = XLOG_INFO;
  int evaluated = 0;
  cc_log(nullptr, XLOG_DEBUG, "no instance %d\n", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  logserver_flush();
  EXPECT_NE(Lines().find("DEBUG    by the connector's level 1\n"), std::string::npos);
  EXPECT_EQ(Lines().find("every level"), std::string::npos);
}

TEST_F(EventLog, ZeroBytesInAValueKeepTheLineWhole) {
  // A text value read from a PDU may carry its terminating zero bytes; the logger writes the line
  // as a string, so such a value must not cut off the later options and the line feed.
  qe_option_add2(qe_, OZM_KEY_SMSCID, "ab\0\0", 4);
  qe_option_addint(qe_, OZM_KEY_QPRIORITY, 3);
  connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
  connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe_, logdata_create1(1, 0));
  std::string all = Lines();
  std::string first = all.substr(0, all.find('\n') + 1);
  EXPECT_NE(first.find(" 064:ab 118:3\n"), std::string::npos) << all;
  EXPECT_EQ(all.find('\0'), std::string::npos) << all;
  EXPECT_NE(all.find(") RECEIVE OK"), std::string::npos) << all;

  // Longer values, copied by words: the zero in the first word, in the last one, none at all.
  struct Case {
    std::string value, shown;
  } const cases[] = {
      {std::string("abc\0defghijkl", 14), " 064:abc 118:3\n"},
      {std::string("abcdefghijk\0\0", 13), " 064:abcdefghijk 118:3\n"},
      {std::string("abcdefghijklmnopq\0", 18), " 064:abcdefghijklmnopq 118:3\n"},
      {"abcdefghijklmnopqrs", " 064:abcdefghijklmnopqrs 118:3\n"},
  };
  for (const Case &k : cases) {
    Clear();
    qe_option_replace2(qe_, OZM_KEY_SMSCID, k.value.data(), (int)k.value.size());
    connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
    std::string line = Line();
    EXPECT_NE(line.find(k.shown), std::string::npos) << line;
  }

  // A custom option's name is shown as it stands: no zero byte in it reaches the file.
  Clear();
  qe_option_add_custom(qe_, 3, "a\0b", "v", 1);
  connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
  all = Lines();
  EXPECT_NE(all.find(" 199:a"), std::string::npos) << all;
  EXPECT_EQ(all.find('\0'), std::string::npos) << all;
}

TEST_F(EventLog, LongLinesGrowPastTheStackBuffer) {
  std::string big(3000, 'x');
  qe_option_add(qe_, OZM_KEY_SMSCID, big.c_str());
  connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe_, logdata_create1(1, 0));
  std::string line = Line();
  EXPECT_NE(line.find(" 064:" + big), std::string::npos);
}

}  // namespace
