// Stand-in until the MMS subsystem lands: WAP push descriptions and freeing a message's MMS record.
//
// A WAP push description has its real lifetime. An MMS record (made by mms_createfromqe,
// interim_push.cc) holds no parts yet, so a plain free releases it. The MMS subsystem's own code
// replaces this file.
#include <stdlib.h>

#include "base/containers/xmalloc.h"
#include "mms/mms.h"
#include "mms/wap.h"

void mms_destroy(mms_t *mms) { free(mms); }

wapdata_t *wapdata_create(void) {
  auto *w = static_cast<wapdata_t *>(log_calloc(1, sizeof(wapdata_t), "wapdata_create"));
  w->action = -1;
  w->pushtype = WAP_PUSHTYPE_SI;
  w->charset = WAP_CHARSET_ISO8859_1;
  vbuf_t *texts[] = {&w->si_desc, &w->si_created, &w->si_expires, &w->si_id, &w->href};
  for (vbuf_t *t : texts) vbuf_init0(t);
  return w;
}

wapdata_t *wapdata_create2(int charcode) {
  wapdata_t *w = wapdata_create();
  if (charcode == 32) w->charset = WAP_CHARSET_UTF8;
  return w;
}

void wapdata_free(wapdata_t *w) {
  if (w == nullptr) return;
  vbuf_t *texts[] = {&w->si_desc, &w->si_created, &w->si_expires, &w->si_id, &w->href};
  for (vbuf_t *t : texts) vbuf_freeptr(t);
  free(w);
}
