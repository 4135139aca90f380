// Fuzz target: splitting a message into PDUs. The message text, its character code, message type
// and user data header come from the input (peers send them), and so do the connector's
// MESSAGELENGTH, LONGMESSAGE and LONGMODE, within what server.cfg can give them, on an SMPP, a
// CIMD2 or an SMPP connector that forces UCS-2. The connectors are created once from a server.cfg
// in a temporary product directory (removed again); each input builds and frees its own message
// and its PDUs.
//
// Input: flags (bits 0-1 the connector, bit 2 LONGMODE=REJECT), MESSAGELENGTH (a byte below 250
// is the value, else four more bytes are), LONGMESSAGE, character code, message type, header
// length n, then n header bytes and the text.
//
// A split that succeeds must give 1..LONGMESSAGE PDUs numbered 1..n, none of them empty when
// there are several.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "tests/connector/split_fixture.h"

extern char **environ;

namespace {

const std::string kConfig = split_connector("smpp", "SMPP", 2775, "DLR_SUPPORT=1\n") +
                            split_connector("cimd", "CIMD2", 2779, "DLR_SUPPORT=1\n") +
                            split_connector("forceucs2", "SMPP", 2783, "FORCE_CHARCODE=4\n");

const char *const kNames[] = {"smpp", "cimd", "forceucs2"};
connector_t *split_connectors[3];
connectorchild_t *instances[3];

const int kCharcodes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM,     CHARCODE_8BIT, CHARCODE_LATIN1,
                          CHARCODE_UCS2,    CHARCODE_NUMERIC, CHARCODE_UTF8};

// The input, read from the front.
struct Reader {
  const uint8_t *p;
  size_t left;
  int byte() {
    if (left == 0) return 0;
    left--;
    return *p++;
  }
};

void free_pdu(void *p) { qepdu_free(static_cast<qepdu_t *>(p)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/kivfuzz.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (dir == nullptr) abort();
  setenv("KIVDIR", dir, 1);
  setenv("KIVLOGDIR", dir, 1);
  const std::string cfg = std::string(dir) + "/server.cfg";
  FILE *f = fopen(cfg.c_str(), "wb");
  if (f == nullptr) abort();
  fputs(kConfig.c_str(), f);
  fclose(f);
  kiv_envp = environ;
  thread_loglevel = XLOG_CRITICAL;
  ozm_init_options();
  dynconf3_init();
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) abort();
  dynconf3_use(conf);
  if (connector_createall(conf, 0, 0) != 0) abort();
  for (int i = 0; i < 3; i++) {
    split_connectors[i] = connector_find(slice_from_str(kNames[i]));
    if (split_connectors[i] == nullptr) abort();
    instances[i] = connector_getdummychild(split_connectors[i]);
    if (instances[i] == nullptr) abort();
  }
  // The connectors hold what they read; the directory is not needed any more.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  Reader in{data, size};
  const int flags = in.byte();
  const int which = (flags & 3) % 3;
  connector_t *c = split_connectors[which];
  const int length = in.byte();
  if (length < 250) {
    c->messagelength = length;
  } else {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | static_cast<uint32_t>(in.byte());
    c->messagelength = static_cast<int>(v);
  }
  c->longmessage = in.byte() % 255 + 1;
  c->longmode = (flags & 4) != 0 ? OZM_LONGMODE_REJECT : OZM_LONGMODE_TRUNCATE;
  const int code = in.byte();
  const int charcode = code < 7 * 32 ? kCharcodes[code % 7] : code;
  const int msgtype = in.byte() % (OZM_MSGTYPE_HLR_LOOKUP + 1);
  const size_t udhlen = static_cast<size_t>(in.byte());

  udh_t *udh = nullptr;
  if (udhlen > 0) {
    const size_t n = udhlen < in.left ? udhlen : in.left;
    int used = 0;
    udh = udh_parse(nullptr, in.p, &used, static_cast<int>(n));
    in.p += n;
    in.left -= n;
  }
  QE *qe = split_message(reinterpret_cast<const char *>(in.p), static_cast<int>(in.left), charcode,
                         msgtype);
  qe->udh = udh;

  pbuf_t pdus;
  pbuf_init(&pdus, 4, 0, free_pdu);
  connector_event_t event = CONNECTOR_EVENT_SEND;
  const int rc = connector_split(instances[which], &pdus, qe, &event);
  const int count = pbuf_size(&pdus);
  if (rc == 0 && msgtype != OZM_MSGTYPE_RAW) {
    if (count < 1 || count > c->longmessage) abort();
    for (int i = 0; i < count; i++) {
      const qepdu_t *pdu = static_cast<const qepdu_t *>(pbuf_getat(&pdus, i));
      if (pdu->seqno != i + 1 || pdu->qe != qe) abort();
      if (count > 1 && vbuf_length(&pdu->msg) == 0) abort();
    }
  }
  pbuf_destroy(&pdus);
  qe_free0(qe);
  return 0;
}
