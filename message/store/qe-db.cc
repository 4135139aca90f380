// Message store front: the backend table, the framework hooks, and the packing and unpacking of
// stored values shared by the local backends.
//
// The table and the hooks are set once at start, before connector threads run, and only read
// afterwards.
#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/log/progress.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/store/seqno.h"
#include "message/storage.h"

namespace {

qe_db_hooks_t hooks = {};
qe_db_backend_t service = {};
bool service_registered = false;

const qe_db_backend_t tc_table = {
    qe_tc_init,    qe_tc_shutdown, qe_tc_save, qe_tc_remove,     nullptr,       qe_tc_loadall,
    qe_tc_export,  nullptr,        nullptr,    1,                qe_tc_save_batch, qe_tc_isopen,
};

const qe_db_backend_t leveldb_table = {
    qe_leveldb_init,   qe_leveldb_shutdown, qe_leveldb_save,       qe_leveldb_remove,
    nullptr,           qe_leveldb_loadall,  qe_leveldb_export,     nullptr,
    nullptr,           1,                   qe_leveldb_save_batch, qe_leveldb_isopen,
};

qe_db_backend_t table = tc_table;

constexpr int kStoredFlags = QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_FROM_SERVICE;

slice_t name_of(const connector_t *connector) {
  if (!connector || !hooks.connector_name) return slice_t{};
  return hooks.connector_name(connector);
}

}  // namespace

void qe_db_set_hooks(const qe_db_hooks_t *h) { hooks = h ? *h : qe_db_hooks_t{}; }

const qe_db_hooks_t *qe_db_get_hooks(void) { return &hooks; }

void qe_db_register_service(const qe_db_backend_t *s) {
  service_registered = s != nullptr;
  service = s ? *s : qe_db_backend_t{};
}

void qe_db_setbackend(int backend) {
  QE *(*next)(qe_match_t *) = table.next;
  switch (backend) {
    case BACKEND_TC:
      table = tc_table;
      table.next = next;
      break;
    case BACKEND_LEVELDB:
      table = leveldb_table;
      table.next = next;
      break;
    case BACKEND_SERVICE:
      if (service_registered) {
        table = service;
        table.queue_internally = 0;
      } else {
        xlog(XLOG_ERROR, "%s: no queue service is registered, backend left as it is\n", __func__);
      }
      break;
    default:
      break;
  }
}

int qe_db_init(void) { return table.init ? table.init() : 0; }

void qe_db_shutdown(void) {
  qe_db_commit_stop();  // the saves still queued go to the store before it closes
  if (table.shutdown) table.shutdown();
}

int qe_db_queue_internally(void) { return table.queue_internally; }

int qe_db_getid(QE *qe) {
  if (!qe || qe->id_s[0]) return 0;
  return xgetseqno(&qe->id_private, qe->id_s);
}

int qe_db_save(connector_t *connector, QE *qe, vbuf_t *scratch) {
  if (!qe) return -1;
  if (qe->flags & QE_FLAG_NOT_PERSISTED) return 0;
  // Through the group commit: more saves per sync than LevelDB's own grouping of concurrent
  // writers, at a third of the CPU. Safe from any lock context: the writer wakes a blocking saver
  // itself and never runs a completion (see qe_commit.h).
  if (table.save_batch) return qe_db_save_committed(connector, qe);
  return qe_db_save_here(connector, qe, scratch);
}

int qe_db_save_here(connector_t *connector, QE *qe, vbuf_t *scratch) {
  if (!qe) return -1;
  if (qe->flags & QE_FLAG_NOT_PERSISTED) return 0;
  if (!table.save) return 0;
  if (scratch) return table.save(connector, qe, scratch);
  vbuf_t local;
  vbuf_init3(&local, 4096, 0);
  int rc = table.save(connector, qe, &local);
  vbuf_freeptr(&local);
  return rc;
}

int qe_db_has_save_batch(void) { return table.save_batch != nullptr; }

int qe_db_save_batch(qe_db_batch_item_t *items, int n) {
  if (table.save_batch) return table.save_batch(items, n);
  for (int i = 0; i < n; i++) items[i].rc = -1;
  return n > 0 ? -1 : 0;
}

int qe_db_isopen(void) { return table.isopen ? table.isopen() : 1; }

int qe_db_remove(QE *qe) {
  if (!qe || !(qe->flags & kStoredFlags) || !table.remove) return 0;
  return table.remove(qe);
}

void qe_db_release(QE *qe) {
  if (table.release) table.release(qe);
}

QE *qe_db_next(qe_match_t *match) { return table.next ? table.next(match) : nullptr; }

int qe_db_queuesize(connector_t *connector) {
  return table.queuesize ? table.queuesize(connector) : 0;
}

int qe_db_loadall(void) { return table.loadall ? table.loadall() : 0; }

void qe_export(FILE *file) {
  if (table.export_file) table.export_file(file);
}

namespace {

// The shutdown's save of every queued QE runs inside the queue walk, holding a connector's queue
// lock and a list lock, so it must never wait for the commit thread (whose completions insert
// into those lists). On LevelDB it writes batches of its own on this thread: copies of the keys
// and values, the QEs flagged as stored while they are held (a record of them may be on disk from
// then on); elsewhere every save is written here.
struct SaveAll {
  int rc = 0;
  bool batch = false;
  vbuf_t buf;
  std::vector<std::string> keys;
  std::vector<vbuf_t *> values;  // owned

  void write() {
    if (keys.empty()) return;
    std::vector<qe_db_batch_item_t> items(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
      items[i] = qe_db_batch_item_t{nullptr, nullptr, values[i], -1, keys[i].c_str()};
    if (qe_db_save_batch(items.data(), (int)items.size()) != 0) rc = -1;
    for (vbuf_t *v : values) vbuf_destroy(v);
    keys.clear();
    values.clear();
  }
};

constexpr size_t kSaveAllBatch = 1024;

int save_all_one(connector_t *cc, QE *qe, void *arg) {
  SaveAll *c = static_cast<SaveAll *>(arg);
  if (!c->batch) {
    int rc = qe_db_save_here(cc, qe, &c->buf);
    if (rc != 0) c->rc = rc;
    return 0;
  }
  if (qe->flags & QE_FLAG_NOT_PERSISTED) return 0;
  if (qe_db_pack_and_store(cc, qe, &c->buf, [](connector_t *, QE *, vbuf_t *) { return 0; }) != 0) {
    c->rc = -1;
    return 0;
  }
  c->keys.emplace_back(qe->id_s);
  c->values.push_back(vbuf_createbuf2(c->buf.ptr, c->buf.len));
  qe->flags |= QE_FLAG_STORED_LEVELDB;
  if (c->keys.size() >= kSaveAllBatch) c->write();
  return 0;
}

}  // namespace

int qe_db_save_all(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  if (!hooks.foreach_queued) return 0;
  SaveAll ctx;
  ctx.batch = table.save_batch == qe_leveldb_save_batch;
  vbuf_init3(&ctx.buf, 4096, 0);
  hooks.foreach_queued(save_all_one, &ctx);
  ctx.write();
  vbuf_freeptr(&ctx.buf);
  return ctx.rc;
}

int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *buf, qe_db_store_t store) {
  if (!qe || !buf || !store || !qe->id_s[0]) return -1;
  vbuf_init(buf);
  slice_t name = name_of(connector);
  if (name.len > 0) vbuf_append2(buf, name.ptr, (int)name.len);
  vbuf_appendbyte(buf, 0);
  storage_pack_qe(buf, qe);
  int keylen = (int)strlen(qe->id_s);
  if (name.len > 0)
    xlog(XLOG_DEBUG2, "%s: %.*s save %d bytes with key with %d bytes\n", __func__, (int)name.len,
         name.ptr, (int)buf->len, keylen);
  else
    xlog(XLOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", __func__, (int)buf->len, keylen);
  return store(connector, qe, buf);
}

QE *qe_db_unpack_qe(const char *value, int length, time_t now, vbuf_t *connectorname) {
  if (!value || length <= 0) return nullptr;
  const char *zero = static_cast<const char *>(memchr(value, 0, (size_t)length));
  if (!zero) return nullptr;
  int namelen = (int)(zero - value);
  int rest = length - namelen - 1;
  if (rest < 4) return nullptr;
  if (connectorname) {
    vbuf_init(connectorname);
    vbuf_append2(connectorname, value, namelen);
  }
  QE *qe = qe_create_at(now);
  if (qe_unpack_options(qe, zero + 1 + 4, rest - 4) != 0) {
    qe_free0(qe);
    return nullptr;
  }
  return qe;
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int length, time_t now,
                        qe_db_loader_t loader, void *arg, int flags) {
  if (!key || keylen <= 0 || keylen >= QE_ID_SIZE) {
    xlog(XLOG_ERROR, "%s: record with a key of %d bytes rejected\n", __func__, keylen);
    return -1;
  }
  vbuf_t cname;
  vbuf_init0(&cname);
  QE *qe = qe_db_unpack_qe(value, length, now, &cname);
  if (!qe) {
    xlog(XLOG_ERROR, "%s: record `%.*s' of %d bytes could not be read, skipped\n", __func__,
         keylen, key, length);
    vbuf_freeptr(&cname);
    return -1;
  }
  qe_option_add2(qe, OZM_KEY_ID, key, keylen);
  xlog(XLOG_DEBUG2, "%s: loading qe `%.*s'\n", __func__, keylen, key);
  qe->flags |= flags;
  if (loader)
    loader(qe, cname.ptr, arg);
  else
    qe_free0(qe);
  periodic_log("loaded QE from the database", nullptr);
  vbuf_freeptr(&cname);
  return 0;
}
