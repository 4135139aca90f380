// The SMPP PDU-log line on its way to the connector's PDU file: written only when the connector
// logs PDUs, with the file's usual prefix, and a password never in it.
#include <gtest/gtest.h>

#include <string>

#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "protocol/smpp/smpp_op.h"
#include "tests/connector/pdufile_fixture.h"
#include "tests/protocol/smpp/smpp_pdu.h"

namespace {

class SmppPduFile : public PduFileTest {
 protected:
  void SetUp() override {
    PduFileTest::SetUp();
    smpp_op_init(&op_);
  }
  void TearDown() override {
    smpp_op_destroy(&op_);
    PduFileTest::TearDown();
  }
  void Decode(const std::string &pdu) {
    smpp_op_clear(&op_);
    smpp_parse_header(pdu.data(), &op_.header);
    vbuf_append2(&op_.data, pdu.data() + 16, (int)pdu.size() - 16);
    if (pdu.size() > 16) {
      ASSERT_EQ(smpp_parse_data(nullptr, &op_), 0);
    }
  }

  smpp_op_t op_;
};

TEST_F(SmppPduFile, LinesReachTheFileOnlyWhenPdusAreLogged) {
  Decode(Pdu(0x15, 7).bytes());
  smpp_pdudump(cc_, &op_.header, &op_, 1);
  EXPECT_EQ(PduFile(), "");

  c_->flags |= CONNECTOR_FLAG_PDULOG;
  smpp_pdudump(cc_, &op_.header, &op_, 1);
  EXPECT_EQ(PduFile(), "2024-01-05 08:03:04.123456 INFO     (smsc1,1) Read op:0x00000015 "
                       "(ENQUIRE_LINK) status:0 trn:7 datalen:0\n");

  // Whatever HIDE_PASSWORDS says.
  hide_passwords = 0;
  Decode(Pdu(0x2, 8).str("esme").str("s3cret").str("").oct(0x34).oct(0).oct(0).str("").bytes());
  smpp_pdudump(cc_, &op_.header, &op_, 1);
  hide_passwords = 1;
  const std::string file = PduFile();
  EXPECT_NE(file.find("(BIND_TRANSMITTER) status:0 trn:8 datalen:17 ADDRTON:0 ADDRNPI:0 "
                      "INTERFACEVERSION:52 PASSWORD:* SYSTEMID:esme\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
}

}  // namespace
