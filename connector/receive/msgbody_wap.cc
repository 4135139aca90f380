// AUTOWAPPUSH_IN: a received text that holds an http(s) URL becomes a WAP push service
// indication whose href is the URL and whose text is the words around it.
//
// Runs on the receiving thread on a QE it owns. The patterns are compiled by connector creation
// (plain and UTF-8) and only read here; texts grow in vbufs, a mail is parsed over at most
// CONNECTOR_MAIL_LIMIT bytes.
#include <memory>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/matcher.h"
#include "base/text/xstring.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"
#include "mms/wap.h"
#include "web/mime.h"

namespace {

constexpr const char *kFunc = "connector_autowap";
constexpr int kContentTypeSi = 46;  // application/vnd.wap.sic
constexpr int kWapVersion = 2;
constexpr int kPublicIdSi = 5;

struct MatchDataFree {
  void operator()(pcre2_match_data *m) const { pcre2_match_data_free(m); }
};
struct WapDataFree {
  void operator()(wapdata_t *w) const { wapdata_free(w); }
};

// [start, stop) of text narrowed to no surrounding white space.
slice_t trimmed(const char *text, int start, int stop) {
  int a = start, b = stop;
  if (stop > start) xstrclean(text, start, stop, &a, &b);
  if (b < a) b = a;
  return slice_t{(uint32_t)(b - a), text + a};
}

// The received text the URL is looked for in, into text; its charset; false for a message type
// that is not handled or a mail that cannot be parsed.
bool received_text(connectorchild_t *cc, QE *qe, vbuf_t *text, int *charset) {
  int msgtype = qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL);
  int charcode = qe_option_getint(qe, OZM_KEY_CHARCODE, 0);
  slice_t message = qe_option_get_slice(qe, OZM_KEY_MESSAGE);
  if (msgtype == OZM_MSGTYPE_EMAIL) {
    mimemail_t *mail = connector_parse_mail(cc->connector, qe, message.ptr, (int)message.len);
    if (mail == nullptr) return false;
    vbuf_appendbuf(text, mail->body);
    if (mail->charset != 0) charcode = mail->charset;
    mimemail_free_ptr(&mail);
  } else if (msgtype == OZM_MSGTYPE_NORMAL) {
    vbuf_append_slice(text, message);
  } else {
    cc_log(cc, XLOG_DEBUG2, "%s: %s will not handle msgtype %d\n", kFunc, cc->nameno, msgtype);
    return false;
  }
  if (charcode == CHARCODE_UCS2) {
    vbuf_t utf8;
    vbuf_init0(&utf8);
    conv_ucs2_to_utf8(vbuf_notnull(text), (int)vbuf_length(text), &utf8);
    vbuf_set_slice(text, slice_from_vbuf(&utf8));
    vbuf_freeptr(&utf8);
    charcode = CHARCODE_UTF8;
  }
  *charset = charcode;
  return true;
}

}  // namespace

void connector_autowap(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
  connector_t *connector = cc->connector;
  if (connector->wap_regexp_in == nullptr) return;
  vbuf_t text;
  vbuf_init0(&text);
  int charset = 0;
  if (!received_text(cc, qe, &text, &charset)) {
    vbuf_freeptr(&text);
    return;
  }
  pcre2_code *pattern = charset == CHARCODE_UTF8 && connector->wap_regexp_in_utf8 != nullptr
                            ? connector->wap_regexp_in_utf8
                            : connector->wap_regexp_in;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr));
  const char *p = vbuf_notnull(&text);
  int len = (int)vbuf_length(&text);
  if (match == nullptr || pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(p), (PCRE2_SIZE)len,
                                      0, 0, match.get(), nullptr) < 0) {
    vbuf_freeptr(&text);
    return;
  }
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(match.get());
  int mstart = (int)ov[0], mstop = (int)ov[1];

  slice_t url = trimmed(p, mstart, mstop);
  cc_log(cc, XLOG_DEBUG, "%s: %s extracted URL: `%.*s' from message %s\n", kFunc, cc->nameno,
         (int)url.len, url.ptr, qe_id_s(qe));
  std::unique_ptr<wapdata_t, WapDataFree> wap(
      wapdata_create2(charset == CHARCODE_UTF8 ? CHARCODE_UTF8 : CHARCODE_LATIN1));
  if (wap == nullptr) {
    vbuf_freeptr(&text);
    return;
  }
  wap->pushtype = WAP_PUSHTYPE_SI;
  vbuf_set_slice(&wap->href, url);

  slice_t pre = trimmed(p, 0, mstart);
  slice_t post = trimmed(p, mstop, len);
  cc_log(cc, XLOG_DEBUG2, "%s: %s extracted pre of %d bytes: `%.*s'\n", kFunc, cc->nameno,
         (int)pre.len, (int)pre.len, pre.ptr);
  cc_log(cc, XLOG_DEBUG2, "%s: %s extracted post of %d bytes: `%.*s'\n", kFunc, cc->nameno,
         (int)post.len, (int)post.len, post.ptr);
  vbuf_t *desc = &wap->si_desc;
  if (pre.len == 0 && post.len == 0) {
    vbuf_set_slice(desc, slice_t{(uint32_t)len, p});
  } else {
    vbuf_set_slice(desc, pre);
    if (pre.len > 0 && post.len > 0) vbuf_appendbyte(desc, ' ');
    vbuf_append_slice(desc, post);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s cleaned body: `%s'\n", kFunc, cc->nameno, vbuf_notnull(desc));

  qe_db_getid(qe);
  vbuf_t push;
  vbuf_init0(&push);
  wsp_buildheader_push(&push, (int)qe_id_i(qe), kContentTypeSi, nullptr, 0, nullptr, 0, nullptr);
  wap_builddata_push(&push, kWapVersion, kPublicIdSi, wap.get());
  qe_option_replace2(qe, OZM_KEY_MESSAGE, vbuf_notnull(&push), (int)vbuf_length(&push));
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_WAPPUSH);
  qe_option_replaceint(qe, OZM_KEY_CHARCODE, CHARCODE_8BIT);
  vbuf_freeptr(&push);
  vbuf_freeptr(&text);
}
