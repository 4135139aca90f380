// The log masking of request URLs and forms: every spelling under which the request reader takes
// a parameter for the password is masked, user information of a URL too, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "base/vbuftype.h"
#include "config/confmask.h"

namespace {

std::string MaskUrl(const char *text) {
  vbuf_t out;
  vbuf_init0(&out);
  std::string shown = conf_mask_url(slice_from_str(text), &out);
  vbuf_freeptr(&out);
  return shown;
}

std::string MaskForm(const std::string &text) {
  vbuf_t out;
  vbuf_init0(&out);
  std::string shown =
      conf_mask_form(slice_t{static_cast<uint32_t>(text.size()), text.data()}, &out);
  vbuf_freeptr(&out);
  return shown;
}

TEST(ConfMaskUrl, HidesEveryPasswordParameterAndTheUserInformation) {
  struct Case {
    const char *what, *url, *shown;
  } const cases[] = {
      {"query", "/bin/send?USERNAME=u&PASSWORD=s3&MESSAGE=hi",
       "/bin/send?USERNAME=u&PASSWORD=*&MESSAGE=hi"},
      {"any case, any name holding PASS", "/x?password=a&XAuthPasswd=b&pass=c&user=d",
       "/x?password=*&XAuthPasswd=*&pass=*&user=d"},
      {"an escaped name", "/x?PASS%57ORD=s3&A=1", "/x?PASS%57ORD=*&A=1"},
      {"the option's number", "/x?23=a&0x17=b&027=c&8=4670&230=d",
       "/x?23=*&0x17=*&027=*&8=4670&230=d"},
      {"a bare segment is a further value", "/x?PASSWORD=a&s3&MESSAGE=hi",
       "/x?PASSWORD=*&*&MESSAGE=hi"},
      {"two = in a segment", "/x?A=PASSWORD=s3", "/x?A=PASSWORD=*"},
      {"an empty value", "/x?PASSWORD=&MESSAGE=hi", "/x?PASSWORD=&MESSAGE=hi"},
      {"no query", "/bin/PASSWORD=s3", "/bin/PASSWORD=s3"},
      {"user information", "http://u:s3@host/bin/send?PASSWORD=s3&A=1",
       "http://***@host/bin/send?PASSWORD=*&A=1"},
      {"nothing secret", "/bin/send?USERNAME=u&DESTADDR=1", "/bin/send?USERNAME=u&DESTADDR=1"},
  };
  for (const Case &c : cases) EXPECT_EQ(MaskUrl(c.url), c.shown) << c.what;
}

TEST(ConfMaskForm, CutsTheFormAsTheRequestReaderDoes) {
  EXPECT_EQ(MaskForm("USERNAME=u&PASSWORD=s3\r\nMESSAGE=hi\nPASSWD=x"),
            "USERNAME=u&PASSWORD=*\r\nMESSAGE=hi\nPASSWD=*");
  EXPECT_EQ(MaskForm(""), "");
}

TEST(ConfMask, WithoutPasswordHidingTheTextIsCopied) {
  const int saved = hide_passwords;
  hide_passwords = 0;
  EXPECT_EQ(MaskUrl("http://u:s3@host/x?PASSWORD=s3"), "http://u:s3@host/x?PASSWORD=s3");
  EXPECT_EQ(MaskForm("PASSWORD=s3"), "PASSWORD=s3");
  hide_passwords = saved;
}

TEST(ConfIsPasswordParameter, NamesAndNumbers) {
  EXPECT_TRUE(conf_is_password_parameter(slice_from_str("PASSWORD")));
  EXPECT_TRUE(conf_is_password_parameter(slice_from_str("passphrase")));
  EXPECT_TRUE(conf_is_password_parameter(slice_from_str("23")));
  EXPECT_FALSE(conf_is_password_parameter(slice_from_str("23x")));
  EXPECT_FALSE(conf_is_password_parameter(slice_from_str("USERNAME")));
  EXPECT_FALSE(conf_is_password_parameter(slice_from_str("")));
}

}  // namespace
