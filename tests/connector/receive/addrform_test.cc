// Address classes for automatic TON and NPI with the pair they pick, and the packed form of
// alphanumeric senders.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/vbuftype.h"
#include "connector/core/options.h"
#include "tests/connector/opts_fixture.h"

namespace {

// Up to five digits make a short code and six make the default class; a leading '+' does not
// change that by itself. One other character is enough for the alphanumeric class, even between
// digits. An empty or null address counts as a short code.
TEST(AddressClass, DigitsLengthAndLetters) {
  struct Case {
    const char *address;
    int expected;
  } const cases[] = {
      {"+49170123456", CONNECTOR_ADDRCLASS_DEFAULT},   // '+' and eleven digits
      {"12345", CONNECTOR_ADDRCLASS_SHORTCODE},
      {"123456", CONNECTOR_ADDRCLASS_DEFAULT},
      {"+1234", CONNECTOR_ADDRCLASS_SHORTCODE},
      {"SHOP", CONNECTOR_ADDRCLASS_ALPHA},
      {"0800-123", CONNECTOR_ADDRCLASS_ALPHA},
      {"12 34", CONNECTOR_ADDRCLASS_ALPHA},
      {"", CONNECTOR_ADDRCLASS_SHORTCODE},
  };
  for (const Case &k : cases)
    EXPECT_EQ(connector_automatictype(k.address, static_cast<int>(strlen(k.address))), k.expected)
        << "`" << k.address << "'";
  EXPECT_EQ(connector_automatictype(nullptr, 3), CONNECTOR_ADDRCLASS_SHORTCODE);
  // Only the given length counts.
  EXPECT_EQ(connector_automatictype("123ABC", 3), CONNECTOR_ADDRCLASS_SHORTCODE);
}

TEST(AlphanumericAddress, PackedSeptetsAfterTheirSemiOctetCount) {
  struct Case {
    const char *address;
    int semioctets;
    const char *hex;
  } const cases[] = {
      {"ABC", 6, "0641E110"},
      {"@", 2, "0200"},  // the GSM form of '@' is septet 0, not the Latin-1 byte
      {"Shop", 7, "0753F41B0E"},
  };
  for (const Case &k : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "x");  // appends after what is there
    slice_t a = {static_cast<uint32_t>(strlen(k.address)), k.address};
    // The count is the number of septet bits divided by four, rounded up: "ABC" has 21 bits and
    // gives 6, "Shop" has 28 and gives 7. It is written first as two hex digits, then come the
    // packed bytes.
    EXPECT_EQ(encode_alphanumeric_address(a, &out), k.semioctets) << k.address;
    EXPECT_EQ(std::string(vbuf_tostring(&out)), std::string("x") + k.hex) << k.address;
    vbuf_freeptr(&out);
  }
}

TEST(AlphanumericAddress, EmptyOrOverlongAppendsNothing) {
  vbuf_t out;
  vbuf_init0(&out);
  EXPECT_EQ(encode_alphanumeric_address({0, ""}, &out), -1);
  std::string longtext(146, 'A');  // 146 septets need 256 semi-octets: no two-digit count
  EXPECT_EQ(encode_alphanumeric_address({146, longtext.data()}, &out), -1);
  EXPECT_EQ(vbuf_length(&out), 0u);
  // 145 septets are 1015 bits, which round up to 254 semi-octets, or FE. One more septet passes
  // 255, the largest count two hex digits can hold.
  std::string fits(145, 'A');
  EXPECT_EQ(encode_alphanumeric_address({145, fits.data()}, &out), 254);
  EXPECT_EQ(std::string(vbuf_tostring(&out), 2), "FE");
  vbuf_freeptr(&out);
}

}  // namespace

namespace {

using AutomaticTonNpi = ConnectorOpts;

TEST_F(AutomaticTonNpi, PairByAddressClassOnlyWithTheFlag) {
  // Two entries per class, TON before NPI, so the short code pair is {3, 0}.
  const int values[6] = {3, 0, 5, 0, 1, 1};  // short code, alphanumeric, default
  for (int i = 0; i < 6; i++) c_->tonnpi_values[i] = values[i];
  // No row gives -9, so finding it again after the refused call shows that ton was not written.
  int ton = -9, npi = -9;
  EXPECT_EQ(connector_automatic_tonnpi(c_, "12345", 5, &ton, &npi), -1);
  EXPECT_EQ(ton, -9);
  connector_setflags(c_, 0, CONNECTOR_FLAG_AUTOMATICTONNPI);
  struct Case {
    const char *address;
    int ton, npi;
  } const cases[] = {{"12345", 3, 0}, {"SHOP", 5, 0}, {"+49170123456", 1, 1}};
  for (const Case &k : cases) {
    // A failed call could leave the previous row's pair in ton and npi, so the test stops here
    // instead of comparing old values.
    ASSERT_EQ(connector_automatic_tonnpi(c_, k.address, static_cast<int>(strlen(k.address)), &ton,
                                         &npi),
              0);
    EXPECT_EQ(ton, k.ton) << k.address;
    EXPECT_EQ(npi, k.npi) << k.address;
  }
  EXPECT_EQ(connector_automatic_tonnpi(nullptr, "1", 1, &ton, &npi), -1);
}

}  // namespace
