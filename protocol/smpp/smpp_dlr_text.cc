// The receipt text the gateway writes for its own SMPP clients: the parts taken from a report
// entry (id, dates, status word, error digits, free text) and the eight layouts of
// DLR_TEXT_FORMAT, which choose among the optional parts and the width of the dates.
#include <stdio.h>
#include <string.h>

#include "base/text/timefmt.h"
#include "base/vbuftype.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp_dlr.h"

namespace {

// A report entry is turned into receipt text in two steps: smpp_build_dlr_text collects the parts
// into a smpp_dlr_info_t, and smpp_build_dlr_message appends them in the order and selection of
// one layout. The record mostly borrows: its slices point into the entry, into local buffers or at
// literals, so these must outlive the second step. Only the error digits are owned by the record.
enum DateWidth { kNone = 0, kShort = 1, kLong = 2 };  // none; YYMMDDhhmm; "20" YYMMDDhhmmss

struct Layout {
  bool sub;  // " sub:001 dlvrd:001"
  DateWidth sdate, ddate;
  bool err, text;
};

// The index is the connector's dlr_text_format value, so the order of the rows must not change.
constexpr Layout kLayouts[] = {
    {true, kShort, kShort, true, true},    // 0
    {false, kShort, kShort, true, false},  // 1
    {false, kShort, kShort, true, true},   // 2
    {false, kShort, kShort, false, false}, // 3
    {false, kShort, kShort, false, true},  // 4
    {true, kNone, kShort, true, false},    // 5
    {true, kNone, kShort, true, true},     // 6
    {false, kLong, kLong, true, false},    // 7
};

constexpr uint32_t kMaxInfoText = 20;

// For the date 240131120559, kShort writes 2401311205 and kLong writes 20240131120559, the 10 and
// 14 digit forms that smpp_parsedate reads. A shorter date is copied whole, without padding.
void append_date(vbuf_t *text, const char *label, slice_t date, DateWidth width) {
  vbuf_append(text, label);
  uint32_t n = width == kLong ? 12 : 10;
  if (width == kLong) vbuf_append(text, "20");
  if (n > date.len) n = date.len;
  vbuf_append_slice(text, slice_t{n, date.ptr});
}

bool has_flag(const connectorchild_t *cc, int word, uint32_t flag) {
  return cc != nullptr && cc->connector != nullptr &&
         (static_cast<uint32_t>(connector_getflags(cc->connector, word)) & flag) != 0;
}

// An id read as a number (decimal, or hexadecimal after 0x) written in upper-case hexadecimal;
// false when it is no number of at most 128 bits (it is then written as it stands).
bool id_to_hex(slice_t id, vbuf_t *out) {
  unsigned __int128 v = 0;
  uint32_t i = 0;
  int base = 10;
  if (id.len > 2 && id.ptr[0] == '0' && (id.ptr[1] == 'x' || id.ptr[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Only an empty id stops here; a bare "0x" is too short for the prefix test and fails at its x
  // in the loop.
  if (i >= id.len) return false;
  // The largest value that can be multiplied by the base without wrapping. In decimal the 128-bit
  // maximum ends in 455, so after a multiplication that gives ...450 a last digit of 5 still fits
  // and 6 is refused by the second check.
  const unsigned __int128 limit = ~static_cast<unsigned __int128>(0) / static_cast<unsigned>(base);
  for (; i < id.len; i++) {
    const char c = id.ptr[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (v > limit) return false;
    v = v * static_cast<unsigned>(base);
    if (v > ~static_cast<unsigned __int128>(0) - static_cast<unsigned>(d)) return false;
    v += static_cast<unsigned>(d);
  }
  // 128 bits need at most 32 hexadecimal digits. They come out lowest first and are appended in
  // reverse: 26 is stored as A, 1 and written as 1A. The do loop makes zero give "0". Nothing
  // reaches out before the whole id has been accepted.
  char digits[40];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[static_cast<int>(v & 0xF)];
    v >>= 4;
  } while (v != 0);
  while (n > 0) vbuf_appendbyte(out, digits[--n]);
  return true;
}

}  // namespace

void smpp_dlr_info_init(smpp_dlr_info_t *info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof *info);
  vbuf_init0(&info->errbuf);
}

// Frees errbuf alone, because the slices belong to whoever set them.
void smpp_dlr_info_destroy(smpp_dlr_info_t *info) {
  if (info != nullptr) vbuf_freeptr(&info->errbuf);
}

// Appends to text without clearing it. A layout number outside 0 to 7 falls back to layout 0.
// Layout 3, for example, gives "id:7 submit date:2401311205 done date:2401311206 stat:DELIVRD".
void smpp_build_dlr_message(vbuf_t *text, int layout, const smpp_dlr_info_t *info) {
  if (text == nullptr || info == nullptr) return;
  const Layout &l = kLayouts[layout >= 0 && layout <= 7 ? layout : 0];
  vbuf_append(text, "id:");
  vbuf_append_slice(text, info->dlrid);
  if (l.sub) vbuf_append(text, " sub:001 dlvrd:001");
  if (l.sdate != kNone) append_date(text, " submit date:", info->sdate, l.sdate);
  append_date(text, " done date:", info->ddate, l.ddate);
  vbuf_append(text, " stat:");
  vbuf_append_slice(text, info->statustext);
  if (l.err) {
    vbuf_append(text, " err:");
    vbuf_appendbuf(text, &info->errbuf);
  }
  if (l.text) {
    vbuf_append(text, " text:");
    slice_t t = info->infotext;
    if (t.len > kMaxInfoText) t.len = kMaxInfoText;
    vbuf_append_slice(text, t);
  }
}

void smpp_build_dlr_text(connectorchild_t *cc, const QE *qe, vbuf_t *text) {
  if (qe == nullptr || text == nullptr) return;
  smpp_dlr_info_t info;
  smpp_dlr_info_init(&info);
  vbuf_t id, sdate, ddate;
  vbuf_init0(&id);
  vbuf_init0(&sdate);
  vbuf_init0(&ddate);

  const slice_t given = qe_option_get_slice(qe, OZM_KEY_MESSAGEIDIN);
  info.dlrid = given;
  if (has_flag(cc, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HEXID) && id_to_hex(given, &id))
    info.dlrid = slice_from_vbuf(&id);

  // The start time stands in for a missing submit or done time, so an entry with neither shows the
  // same date twice.
  const time_t start = qe_option_gettime(qe, OZM_KEY_STARTSECS, 0);
  calc_prototime(&sdate, qe_option_gettime(qe, OZM_KEY_SUBMITTS, start), PROTOTIME_SMPP, nullptr,
                 0);
  calc_prototime(&ddate, qe_option_gettime(qe, OZM_KEY_DONETS, start), PROTOTIME_SMPP, nullptr, 0);
  info.sdate = slice_from_vbuf(&sdate);
  info.ddate = slice_from_vbuf(&ddate);

  const int status = qe_option_getint(qe, OZM_KEY_STATUS, OZM_STATUS_UNKNOWN);
  info.statustext = slice_from_str(smpp_statustextfromozm(status));

  int err = 0;
  // A delivered message reports error 0 whatever the entry holds; otherwise the buffered status
  // wins, and the message error is used only when that is 0.
  if (status != OZM_STATUS_DELIVERED) {
    err = qe_option_getint(qe, OZM_KEY_BUFFEREDSTATUS, 0);
    if (err == 0) err = qe_option_getint(qe, OZM_KEY_MESSAGE_ERROR, 0);
  }
  char digits[24];
  // Three digits are a minimum width: 5 becomes 005, 1234 stays whole, and 255 becomes 0ff on a
  // connector with the hexadecimal flag.
  snprintf(digits, sizeof digits,
           has_flag(cc, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DLR_ERR_HEX) ? "%03x" : "%03d", err);
  vbuf_append(&info.errbuf, digits);

  info.infotext = qe_option_get_slice(qe, OZM_KEY_SMPP_DLR_TEXT);
  const int layout = cc != nullptr && cc->connector != nullptr ? cc->connector->dlr_text_format : 0;
  smpp_build_dlr_message(text, layout, &info);

  // These can be freed only now, since info's id and dates may point into them until the text is
  // built.
  vbuf_freeptr(&id);
  vbuf_freeptr(&sdate);
  vbuf_freeptr(&ddate);
  smpp_dlr_info_destroy(&info);
}
