// Fuzz target: the binary records read back from store files (messages, delivery reports, SAT
// entries, keyword sessions, message status, connector state, keyword-store entries). A store file
// can be damaged on disk, so every unpacker must reject what it cannot read without a fault.
#include <stddef.h>
#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "message/queuetype.h"
#include "message/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  int len = static_cast<int>(size - 1);
  switch (data[0] % 7) {
    case 0: {
      QE *qe = qe_create_at(1);
      qe_unpack_options(qe, bytes, len);
      vbuf_t out;
      vbuf_init0(&out);
      storage_pack_qe(&out, qe);  // whatever was read must pack again
      vbuf_freeptr(&out);
      qe_free0(qe);
      break;
    }
    case 1: {
      dlr_t *dlr = dlr_create();
      storage_unpack_dlr(dlr, bytes, len);
      dlr_free(dlr);
      break;
    }
    case 2: {
      vbuf_t pool, dest;
      vbuf_init0(&pool);
      vbuf_init0(&dest);
      satentry_free(storage_unpack_sat(bytes, len, &pool, &dest));
      vbuf_freeptr(&pool);
      vbuf_freeptr(&dest);
      break;
    }
    case 3:
      kwsession_free2(storage_unpack_kwsession(bytes, len), 0);
      break;
    case 4: {
      qeinfo_t info;
      qeinfo_init(&info);
      storage_unpack_qeinfo(&info, bytes, len);
      qeinfo_destroy(&info);
      break;
    }
    case 5: {
      vbuf_t stored;
      vbuf_init0(&stored);
      vbuf_append2(&stored, bytes, len);
      connectorstate_t state{};
      storage_unpack_connectorstate(&stored, &state);
      vbuf_freeptr(&stored);
      break;
    }
    default: {
      pbuf_t *result = pbuf_create(0, 0, kwentry_free);
      vbuf_t key;
      vbuf_init0(&key);
      vbuf_append(&key, "key");
      storage_unpack_kwstore_entries(result, len, bytes, &key);
      vbuf_freeptr(&key);
      pbuf_free(result);
      break;
    }
  }
  return 0;
}
