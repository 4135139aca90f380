// The forced-closed state store: one record per forced-closed connector in the Tokyo Cabinet hash
// "connectorstate" or the LevelDB database "connectorstate" (with an older hash file drained).
//
// `hash_lock` guards the hash handle and every access to it: a save may close and delete the
// drained file while a load runs on the thread creating connectors. The LevelDB handle is set at
// start-up and cleared at shutdown only, when no connector thread runs; LevelDB locks itself.
#include "connector/group/forcedstate.h"

#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/backend.h"
#include "message/store/ldb.h"
#include "message/storage.h"
#include "message/store/tcdriver.h"

namespace {

const char kStoreName[] = "connectorstate";

mutex_t hash_lock = MUTEX_INITIALIZER;
TCHDB *hash_db = nullptr;    // guarded by hash_lock
leveldb_t *level_db = nullptr;

// A vbuf that frees itself.
struct Buf {
  vbuf_t v;
  Buf() { vbuf_init0(&v); }
  ~Buf() { vbuf_freeptr(&v); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
};

connectorchild_t *log_cc(connector_t *connector) { return connector_getdummychild(connector); }

// Deletes the key from the hash; an absent key is no failure. REQUIRES: hash_lock held.
bool hash_delete(const char *key, int keylen) {
  if (tchdbout(hash_db, key, keylen)) return true;
  return tchdbecode(hash_db) == TCENOREC;
}

}  // namespace

int connectorstate_init(int backend) {
  connectorstate_shutdown();
  const bool leveldb = backend == BACKEND_LEVELDB;
  int rc;
  {
    MutexGuard guard(&hash_lock);
    // With LevelDB the hash file is only drained: never create one.
    rc = tc_init2(kStoreName, &hash_db, 0, leveldb ? TC_INIT_EXISTING : 0);
  }
  if (!leveldb) return rc;
  level_db = ldb_open(kStoreName);
  return level_db != nullptr ? 0 : -1;
}

void connectorstate_shutdown(void) {
  {
    MutexGuard guard(&hash_lock);
    tc_close(hash_db);
    hash_db = nullptr;
  }
  ldb_close(level_db);
  level_db = nullptr;
}

void connectorstate_from_connector(connectorstate_t *state, const connector_t *connector) {
  if (state == nullptr) return;
  state->flags = 0;
  if ((connector_getflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) != 0)
    state->flags |= CONNECTORSTATE_FORCED_CLOSED;
}

void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state) {
  if (connector == nullptr || state == nullptr) return;
  if ((state->flags & CONNECTORSTATE_FORCED_CLOSED) != 0)
    connector_setflags(connector, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
}

int connectorstate_save(connector_t *connector) {
  static const char fn[] = "connectorstate_save";
  if (connector == nullptr || connector->name == nullptr || *connector->name == '\0') return -1;
  const char *name = connector->name;
  const int namelen = static_cast<int>(strlen(name));
  connectorstate_t state;
  connectorstate_from_connector(&state, connector);
  Buf packed;
  storage_pack_connectorstate(&packed.v, &state);
  const int len = static_cast<int>(vbuf_length(&packed.v));
  cc_log(log_cc(connector), XLOG_DEBUG, "%s: %s encoded state into %d bytes\n", fn, name, len);

  int rc = 0;
  if (level_db != nullptr && ldb_update_record3(level_db, name, namelen, packed.v.ptr, len) != 0)
    rc = -1;  // the wrapper has logged the reason
  MutexGuard guard(&hash_lock);
  if (hash_db != nullptr) {
    bool ok = len == 0 ? hash_delete(name, namelen)
                       : tchdbput(hash_db, name, namelen, packed.v.ptr, len);
    if (!ok) {
      int ecode = tchdbecode(hash_db);
      cc_log(log_cc(connector), XLOG_ERROR, "%s: %s could not save connector state: error %d: %s\n",
             fn, name, ecode, tchdberrmsg(ecode));
      rc = -1;
    }
    // The hash file only drains into LevelDB: once it holds nothing it is gone for good.
    if (level_db != nullptr) tc_close_and_remove_empty(&hash_db, nullptr, kStoreName);
  }
  return rc;
}

void connectorstate_load(connector_t *connector) {
  static const char fn[] = "connectorstate_load";
  if (connector == nullptr || connector->name == nullptr || *connector->name == '\0') return;
  const char *name = connector->name;
  const int namelen = static_cast<int>(strlen(name));
  cc_log(log_cc(connector), XLOG_DEBUG2, "%s: %s enter\n", fn, name);
  Buf value;
  if (level_db != nullptr) ldb_read_vbuf2(level_db, name, namelen, &value.v);
  if (vbuf_length(&value.v) == 0) {
    MutexGuard guard(&hash_lock);
    int size = 0;
    void *bytes = hash_db != nullptr ? tchdbget(hash_db, name, namelen, &size) : nullptr;
    if (bytes != nullptr) {
      vbuf_append2(&value.v, bytes, size);
      free(bytes);
    }
  }
  if (vbuf_length(&value.v) == 0) return;
  cc_log(log_cc(connector), XLOG_DEBUG, "%s: %s found %d bytes\n", fn, name,
         static_cast<int>(vbuf_length(&value.v)));
  connectorstate_t state = {0};
  if (storage_unpack_connectorstate(&value.v, &state) == 0)
    connectorstate_modify_connector(connector, &state);
}
