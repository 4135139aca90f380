// The compact form's encoding (services/dlr_node.h). After the id and the index keyword the data
// holds, in this order: the status (4 bytes), five tagged times, the tagged delay, the four
// numbering attributes (2 bytes each), the fifteen texts, the parts, the options and the tagged
// pointers. Texts and parts are a length byte and their bytes (kLong: a two-byte length follows);
// a text is kUnset when it was never set, or kSameAs and the index of an equal earlier text.
#include "services/dlr_node.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "message/storage.h"
#include "services/dlr_records.h"

namespace {

// Packs a record into one contiguous image, copies that image into a heap block, and later reads
// the block back into a record or compares the two. dlr_node_encode builds the image in a string;
// dlr_node_from_image turns it into a new block, while dlr_node_same and dlr_node_rewrite compare
// it with an existing block or overwrite one. dlr_node_decode and dlr_node_matches walk the data
// with a single cursor. Nothing in the data names a field, so encoder, decoder and matcher must
// handle the same fields in the same order and widths; a change to one needs the same change in
// the other two.
constexpr size_t kHead = offsetof(dlr_node_t, data);
// These share the first byte of a text with its length, so a one-byte length stops at 252. A text
// of 252 bytes costs 253 in the data, one of 253 bytes costs 256: kLong, two length bytes, the
// text.
constexpr uint8_t kUnset = 0xff, kSameAs = 0xfe, kLong = 0xfd;
constexpr int kTexts = 15;
constexpr size_t kMax = 0xffff;

// Tags of a time: zero, its listed key (or the record's creation), or eight bytes.
enum : uint8_t { kTimeZero = 0, kTimeListed = 1, kTimeRaw = 2 };
// Tags of the delay: none, one second (the default), or its two parts.
enum : uint8_t { kDelayZero = 0, kDelayOne = 1, kDelayRaw = 2 };

// The position here is part of the format: a kSameAs index counts the id as 0, the index keyword
// as 1, then these from 2 (keyword) to 16 (client). Adding a text means raising kTexts too.
std::array<vbuf_t *, kTexts> texts_of(dlr_t *d) {
  return {&d->keyword,       &d->sourceaddr, &d->sourceaddrin.address,
          &d->destaddr,      &d->destaddrin.address,
          &d->keywordin,     &d->connectorname,
          &d->route,         &d->xusername,
          &d->dlraddress,    &d->dlrpid,
          &d->pluginarg,     &d->filename,
          &d->remoteip,      &d->client};
}

// An unset text and a set but empty one both come out as an empty view, so callers that must tell
// them apart ask vbuf_value_set as well.
std::string_view view(const vbuf_t *v) {
  return std::string_view(vbuf_notnull(v), vbuf_length(v));
}

// Values go out in the host's byte order and without padding; the image is meant for this
// process's memory only, as the raw pointers in it show.
template <typename T>
void put(std::string *out, T v) {
  out->append(reinterpret_cast<const char *>(&v), sizeof v);
}

// Fields lie at any offset in the data, so the value is copied out with memcpy; reading through a
// cast pointer could be misaligned. The cursor is a reference and moves past the value.
template <typename T>
T get(const char *&p) {
  T v;
  memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// A length and its bytes.
void put_bytes(std::string *out, std::string_view s) {
  if (s.size() < kLong) {
    out->push_back(static_cast<char>(s.size()));
  } else {
    out->push_back(static_cast<char>(kLong));
    put<uint16_t>(out, static_cast<uint16_t>(s.size()));
  }
  out->append(s);
}

// The caller has already consumed the first byte, since for a text it may be kUnset or kSameAs
// instead of a length; those two must not reach this function. The view points into the node and
// lives no longer than its data.
std::string_view get_bytes(const char *&p, uint8_t first) {
  size_t len = first;
  if (first == kLong) len = get<uint16_t>(p);
  std::string_view s(p, len);
  p += len;
  return s;
}

// Zero is tested first, so a zero time gets kTimeZero even when the listed key is zero too. With a
// listed key of 5000, a time of 5000 takes one byte and a time of 6000 takes nine.
void put_time(std::string *out, time_t t, int64_t listed) {
  if (t == 0) {
    out->push_back(static_cast<char>(kTimeZero));
  } else if (static_cast<int64_t>(t) == listed) {
    out->push_back(static_cast<char>(kTimeListed));
  } else {
    out->push_back(static_cast<char>(kTimeRaw));
    put<int64_t>(out, static_cast<int64_t>(t));
  }
}

// listed must be the value the encoder compared with. Changing a node's created, expires or
// expired key while its data holds kTimeListed therefore changes the time that is decoded.
time_t get_time(const char *&p, int64_t listed) {
  switch (static_cast<uint8_t>(*p++)) {
    case kTimeZero: return 0;
    case kTimeListed: return static_cast<time_t>(listed);
    default: return static_cast<time_t>(get<int64_t>(p));
  }
}

void free_part(void *part) { vbuf_destroy(static_cast<vbuf_t *>(part)); }

}  // namespace

// The result is a view into the record's keyword, valid until that text changes. "00120" gives
// "120", and "000" gives an empty view, which means no index keyword.
std::string_view dlr_node_index_keyword(const dlr_t *dlr) {
  std::string_view kw = view(&dlr->keyword);
  while (!kw.empty() && kw.front() == '0') kw.remove_prefix(1);
  return kw;
}

// kw must not point into *out, which is overwritten before kw is appended. After a false return
// *out may hold a partial image with its size still 0, not to be passed on to the other functions.
bool dlr_node_encode(const dlr_t *dlr, const dlr_node_t *as, std::string_view kw,
                     std::string *out) {
  dlr_t *d = const_cast<dlr_t *>(dlr);  // read only
  const std::string_view id = view(&d->id);
  if (id.empty() || id.size() > kMax || kw.size() > kMax) return false;
  dlr_node_t head{};
  // The keys come from the node as it is listed now, not from the record, whose times may have
  // changed since. A changed time is then stored raw, and the node's place in its lists still
  // agrees with its key.
  if (as != nullptr) {
    head.created = as->created;
    head.expires = as->expires;
    head.expired = as->expired;
    head.lists = as->lists;
  } else {
    head.created = d->created;
    head.expires = d->expires;
  }
  head.flags = d->flags;
  head.id_len = static_cast<uint16_t>(id.size());
  head.kw_len = static_cast<uint16_t>(kw.size());
  out->assign(reinterpret_cast<const char *>(&head), kHead);
  out->append(id).append(kw);

  put<int32_t>(out, d->status);
  put_time(out, d->created, head.created);
  put_time(out, d->expires, head.expires);
  put_time(out, d->expired, head.expired);
  // These two are packed relative to the record's own created time, not the listed key, so a
  // reader must have recovered created first.
  put_time(out, d->submitted, static_cast<int64_t>(d->created));
  put_time(out, d->donets, static_cast<int64_t>(d->created));
  if (d->delay.tv_sec == 0 && d->delay.tv_usec == 0) {
    out->push_back(static_cast<char>(kDelayZero));
  } else if (d->delay.tv_sec == 1 && d->delay.tv_usec == 0) {
    out->push_back(static_cast<char>(kDelayOne));
  } else {
    out->push_back(static_cast<char>(kDelayRaw));
    put<int64_t>(out, static_cast<int64_t>(d->delay.tv_sec));
    put<int64_t>(out, static_cast<int64_t>(d->delay.tv_usec));
  }
  put<int16_t>(out, static_cast<int16_t>(d->sourceaddrin.ton));
  put<int16_t>(out, static_cast<int16_t>(d->sourceaddrin.npi));
  put<int16_t>(out, static_cast<int16_t>(d->destaddrin.ton));
  put<int16_t>(out, static_cast<int16_t>(d->destaddrin.npi));

  // Two more than the texts, for the id and the index keyword. A keyword "12AB" without leading
  // zeros equals the index keyword and shrinks to two bytes, kSameAs and 1; "0012AB" differs from
  // it and is written out.
  std::array<std::string_view, kTexts + 2> earlier;
  size_t nearlier = 0;
  earlier[nearlier++] = id;
  earlier[nearlier++] = kw;
  for (vbuf_t *v : texts_of(d)) {
    const std::string_view s = view(v);
    if (s.size() > kMax) return false;
    size_t same = nearlier;
    // An empty text skips the search and is written as a zero length, which is no longer than a
    // reference. It also keeps e[0] and back() below from touching empty views, as sizes are
    // compared first.
    if (!s.empty())
      for (same = 0; same < nearlier; same++) {
        const std::string_view e = earlier[same];
        if (e.size() == s.size() && e[0] == s[0] && e.back() == s.back() && e == s) break;
      }
    if (!vbuf_value_set(v)) {
      out->push_back(static_cast<char>(kUnset));
    } else if (same < nearlier) {
      out->push_back(static_cast<char>(kSameAs));
      out->push_back(static_cast<char>(same));
    } else {
      put_bytes(out, s);
    }
    // Added for unset and repeated texts too: the index must advance once per text, or later
    // references would name the wrong one.
    earlier[nearlier++] = s;
  }

  const int nparts = pbuf_size(d->parts);
  if (nparts > static_cast<int>(kMax)) return false;
  put<uint16_t>(out, static_cast<uint16_t>(nparts));
  for (int i = 0; i < nparts; i++) {
    const vbuf_t *part = static_cast<const vbuf_t *>(pbuf_getat(d->parts, i));
    // A null entry is written as an empty part, so it decodes to an empty text and not to null.
    const std::string_view s = part != nullptr ? view(part) : std::string_view();
    if (s.size() > kMax) return false;
    put_bytes(out, s);
  }
  vbuf_t packed;
  vbuf_init0(&packed);
  int noptions = 0;
  for (int i = 0; i < ozm_oh_noptions(&d->options); i++) {
    const ozm_option_t *opt = ozm_oh_at(&d->options, i);
    if (opt == nullptr || ozm_option_isdeleted(opt) || opt->key <= 0 ||
        opt->valuetype == OZM_TYPE_NONE)
      continue;
    storage_packoption(&packed, opt);
    noptions++;
  }
  // Taken before the buffer is freed. The two counts written next are cut to 16 bits, which does
  // no harm because an image that does not fit is rejected below.
  const bool options_fit = vbuf_length(&packed) <= kMax && noptions <= static_cast<int>(kMax);
  put<uint16_t>(out, static_cast<uint16_t>(noptions));
  put<uint16_t>(out, static_cast<uint16_t>(vbuf_length(&packed)));
  out->append(vbuf_notnull(&packed), vbuf_length(&packed));
  vbuf_freeptr(&packed);
  if (!options_fit) return false;

  const bool pointers =
      d->callback != nullptr || d->callbackdata != nullptr || d->dirinfo != nullptr;
  out->push_back(pointers ? 1 : 0);
  if (pointers) {
    put(out, d->callback);
    put(out, d->callbackdata);
    put(out, d->dirinfo);
  }
  const size_t data = out->size() - kHead;
  if (data > kMax) return false;
  // The size is known only now, so it is patched into the header at the front. The data pointer is
  // fetched here because earlier appends may have moved the string's buffer.
  reinterpret_cast<dlr_node_t *>(out->data())->size = static_cast<uint16_t>(data);
  return true;
}

// The new node starts with null kw_next and taken, as the encoder zeroes them, but carries the
// lists bits of the node it was encoded from. Linking it into the index and lists is left to the
// caller.
dlr_node_t *dlr_node_from_image(const std::string &image) {
  dlr_node_t *n = static_cast<dlr_node_t *>(malloc(image.size()));
  if (n != nullptr) memcpy(n, image.data(), image.size());
  return n;
}

// Flags are kept in the header and are not compared, so a true result does not mean that they are
// equal.
bool dlr_node_same(const dlr_node_t *n, const std::string &image) {
  const size_t len = image.size() - kHead;
  return len == n->size && memcmp(n->data, image.data() + kHead, len) == 0;
}

// The links, taken, the listed keys and the lists bits stay as they are. The image must therefore
// have been encoded with this node as `as`, or its kTimeListed tags would refer to other keys.
bool dlr_node_rewrite(dlr_node_t *n, const std::string &image) {
  if (image.size() > malloc_usable_size(n)) return false;
  const dlr_node_t *head = reinterpret_cast<const dlr_node_t *>(image.data());
  n->flags = head->flags;
  n->size = head->size;
  n->id_len = head->id_len;
  n->kw_len = head->kw_len;
  memcpy(n->data, image.data() + kHead, image.size() - kHead);
  return true;
}

// Usable size leaves out the chunk's own size word, which is added back. With 64-bit glibc a
// request of 100 bytes has 104 usable and counts as 112.
size_t dlr_node_bytes(const dlr_node_t *n) {
  return malloc_usable_size(const_cast<dlr_node_t *>(n)) + sizeof(size_t);
}

void dlr_node_decode(const dlr_node_t *n, dlr_t *d) {
  const char *p = n->data;
  vbuf_init(&d->id);
  vbuf_set_slice(&d->id, slice_t{n->id_len, p});
  p += n->id_len + n->kw_len;
  d->status = get<int32_t>(p);
  d->created = get_time(p, n->created);
  d->expires = get_time(p, n->expires);
  d->expired = get_time(p, n->expired);
  d->submitted = get_time(p, static_cast<int64_t>(d->created));
  d->donets = get_time(p, static_cast<int64_t>(d->created));
  switch (static_cast<uint8_t>(*p++)) {
    case kDelayZero: d->delay = {0, 0}; break;
    case kDelayOne: d->delay = {1, 0}; break;
    default:
      d->delay.tv_sec = static_cast<time_t>(get<int64_t>(p));
      d->delay.tv_usec = static_cast<suseconds_t>(get<int64_t>(p));
      break;
  }
  d->sourceaddrin.ton = static_cast<ozm_addrton_t>(get<int16_t>(p));
  d->sourceaddrin.npi = static_cast<ozm_addrnpi_t>(get<int16_t>(p));
  d->destaddrin.ton = static_cast<ozm_addrton_t>(get<int16_t>(p));
  d->destaddrin.npi = static_cast<ozm_addrnpi_t>(get<int16_t>(p));

  // The slices point into the node, not into the record's texts, so setting one text cannot
  // disturb a later reference to it.
  std::array<slice_t, kTexts + 2> earlier;
  size_t nearlier = 0;
  earlier[nearlier++] = slice_t{n->id_len, n->data};
  earlier[nearlier++] = slice_t{n->kw_len, n->data + n->id_len};
  for (vbuf_t *v : texts_of(d)) {
    vbuf_init(v);
    const uint8_t b = static_cast<uint8_t>(*p++);
    slice_t s{0, ""};
    if (b == kUnset) {
      earlier[nearlier++] = s;
      continue;
    }
    if (b == kSameAs) {
      s = earlier[static_cast<uint8_t>(*p++)];
    } else {
      const std::string_view bytes = get_bytes(p, b);
      s = slice_t{static_cast<uint32_t>(bytes.size()), bytes.data()};
    }
    vbuf_set_slice(v, s);
    earlier[nearlier++] = s;
  }

  pbuf_free(d->parts);
  // Cleared so that a record decoded without parts has a null list and not the freed one.
  d->parts = nullptr;
  const uint16_t nparts = get<uint16_t>(p);
  if (nparts > 0) d->parts = pbuf_create(nparts, 0, free_part);
  for (uint16_t i = 0; i < nparts; i++) {
    // The cursor is passed by reference and the length byte is read before the call begins, so
    // get_bytes starts just past it.
    const std::string_view bytes = get_bytes(p, static_cast<uint8_t>(*p++));
    vbuf_t *part = vbuf_createbuf2(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (part == nullptr || pbuf_append(d->parts, part) != 0) vbuf_destroy(part);
  }
  ozm_oh_clear(&d->options);
  const uint16_t noptions = get<uint16_t>(p);
  const uint16_t packed = get<uint16_t>(p);
  const char *q = p, *end = p + packed;
  for (uint16_t i = 0; i < noptions && q != nullptr && q < end; i++) {
    ozm_option_t *opt = nullptr;
    q = storage_extractoption(q, end, &opt);
    if (q != nullptr) ozm_oh_add0(&d->options, opt);
  }
  // Jumps to the recorded end even when an option could not be extracted and the loop stopped
  // early; the pointer byte is then still found.
  p = end;
  if (*p++ != 0) {
    d->callback = get<dlr_callback_t>(p);
    d->callbackdata = get<void *>(p);
    d->dirinfo = get<void *>(p);
  } else {
    d->callback = nullptr;
    d->callbackdata = nullptr;
    d->dirinfo = nullptr;
  }
  d->flags = n->flags;
  d->busy = 0;
  // This derived value is not in the data, so it is rebuilt, and only after the keyword text has
  // been set.
  dlr_set_keyword_without_0(d);
}

// Compares in place without building a second record and returns at the first difference. The
// node's index keyword is not itself checked against the record; it serves only to resolve
// references.
bool dlr_node_matches(const dlr_node_t *n, const dlr_t *dlr) {
  dlr_t *d = const_cast<dlr_t *>(dlr);  // read only
  const char *p = n->data;
  if (view(&d->id) != dlr_node_id(n)) return false;
  p += n->id_len + n->kw_len;
  if (get<int32_t>(p) != d->status) return false;
  if (get_time(p, n->created) != d->created || get_time(p, n->expires) != d->expires ||
      get_time(p, n->expired) != d->expired)
    return false;
  // The record's created can stand in for the decoded one here because the test above has just
  // shown them equal.
  if (get_time(p, static_cast<int64_t>(d->created)) != d->submitted ||
      get_time(p, static_cast<int64_t>(d->created)) != d->donets)
    return false;
  struct timeval delay = {0, 0};
  switch (static_cast<uint8_t>(*p++)) {
    case kDelayZero: break;
    case kDelayOne: delay.tv_sec = 1; break;
    default:
      delay.tv_sec = static_cast<time_t>(get<int64_t>(p));
      delay.tv_usec = static_cast<suseconds_t>(get<int64_t>(p));
      break;
  }
  if (delay.tv_sec != d->delay.tv_sec || delay.tv_usec != d->delay.tv_usec) return false;
  // The || operands run left to right, which keeps the reads in the encoded order.
  if (get<int16_t>(p) != static_cast<int16_t>(d->sourceaddrin.ton) ||
      get<int16_t>(p) != static_cast<int16_t>(d->sourceaddrin.npi) ||
      get<int16_t>(p) != static_cast<int16_t>(d->destaddrin.ton) ||
      get<int16_t>(p) != static_cast<int16_t>(d->destaddrin.npi))
    return false;
  // The comparison above sees only the low 16 bits: a value of 65537 would pass for a stored 1. A
  // value that does not survive the cast counts as a change.
  if (static_cast<int16_t>(d->sourceaddrin.ton) != d->sourceaddrin.ton ||
      static_cast<int16_t>(d->sourceaddrin.npi) != d->sourceaddrin.npi ||
      static_cast<int16_t>(d->destaddrin.ton) != d->destaddrin.ton ||
      static_cast<int16_t>(d->destaddrin.npi) != d->destaddrin.npi)
    return false;

  std::string_view earlier[kTexts + 2];
  size_t nearlier = 0;
  earlier[nearlier++] = dlr_node_id(n);
  earlier[nearlier++] = dlr_node_keyword(n);
  for (vbuf_t *v : texts_of(d)) {
    const uint8_t b = static_cast<uint8_t>(*p++);
    std::string_view s;
    if (b == kUnset) {
      if (vbuf_value_set(v)) return false;
    } else {
      if (!vbuf_value_set(v)) return false;
      s = b == kSameAs ? earlier[static_cast<uint8_t>(*p++)] : get_bytes(p, b);
      if (s != view(v)) return false;
    }
    earlier[nearlier++] = s;
  }

  const uint16_t nparts = get<uint16_t>(p);
  if (nparts != pbuf_size(d->parts)) return false;
  for (uint16_t i = 0; i < nparts; i++) {
    const std::string_view bytes = get_bytes(p, static_cast<uint8_t>(*p++));
    const vbuf_t *part = static_cast<const vbuf_t *>(pbuf_getat(d->parts, i));
    if (bytes != (part != nullptr ? view(part) : std::string_view())) return false;
  }
  const uint16_t noptions = get<uint16_t>(p);
  const uint16_t packed = get<uint16_t>(p);
  // Options are compared by their packed bytes, with the same ones skipped as when encoding. A
  // record holding only deleted options packs to nothing and still matches a node with none.
  if (noptions > 0 || ozm_oh_noptions(&d->options) > 0) {
    vbuf_t mine;
    vbuf_init0(&mine);
    for (int i = 0; i < ozm_oh_noptions(&d->options); i++) {
      const ozm_option_t *opt = ozm_oh_at(&d->options, i);
      if (opt == nullptr || ozm_option_isdeleted(opt) || opt->key <= 0 ||
          opt->valuetype == OZM_TYPE_NONE)
        continue;
      storage_packoption(&mine, opt);
    }
    const bool same = view(&mine) == std::string_view(p, packed);
    vbuf_freeptr(&mine);
    if (!same) return false;
  }
  p += packed;
  const bool pointers =
      d->callback != nullptr || d->callbackdata != nullptr || d->dirinfo != nullptr;
  if ((*p++ != 0) != pointers) return false;
  if (pointers) {
    if (get<dlr_callback_t>(p) != d->callback) return false;
    if (get<void *>(p) != d->callbackdata) return false;
    if (get<void *>(p) != d->dirinfo) return false;
  }
  return true;
}
