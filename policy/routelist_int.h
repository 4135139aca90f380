// Internal interfaces of the routing files: the published snapshot of a parsed file with its
// index, the registry object, the state of one routing decision and the per-line test.
//
// A snapshot is immutable once published: parsing builds a new one and publishes it with one
// atomic swap of the file's `current`; a decision pins the snapshot it scans (a shared reference),
// so the old one is freed after its last reader. Only a target's `indexlastout` (under the
// target's lock) changes inside a published snapshot.
//
// The index only skips lines that cannot hit a message: the decision tests the remaining lines
// in file order with the same per-line test as a plain scan, so the first line that hits is the
// same either way.
#ifndef KIV_POLICY_ROUTELIST_INT_H
#define KIV_POLICY_ROUTELIST_INT_H

#include <atomic>
#include <memory>
#include <vector>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/routelisttype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct kwsession_s kwsession_t;

// A trie over lower-cased address prefixes: the lines that a prefix of the address may hit.
struct routelist_trie_node {
  int digit[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // the child for "0".."9"; -1 none
  std::vector<std::pair<unsigned char, int>> edges;  // any other byte, child node index
  std::vector<int> lines;  // lines with a prefix whose literal head ends here (any longer address)
  std::vector<int> exact;  // lines with an "=" prefix of exactly this text
};

// One parsed routing file, as a decision sees it.
struct routelist_snapshot {
  std::vector<routelistentry_t *> entries;  // owned, in file order
  // The index: lines tested for every message, and one trie per address (0 destination,
  // 1 source). Node 0 of each trie is its root.
  std::vector<int> generic;
  std::vector<routelist_trie_node> trie[2];
  size_t maxdepth[2] = {0, 0};

  routelist_snapshot() = default;
  routelist_snapshot(const routelist_snapshot &) = delete;
  routelist_snapshot &operator=(const routelist_snapshot &) = delete;
  ~routelist_snapshot();

  // Build the index over entries (after parsing, before publishing).
  void build_index();
};

typedef std::shared_ptr<const routelist_snapshot> routelist_pin_t;

// A registered routing file. filename is fixed at registration; loaded is guarded by the
// registry's lock; current is swapped atomically and read without a lock.
struct routelist_s {
  vbuf_t filename;
  int loaded = 0;  // 1 once parsed since the file was last marked stale
  std::atomic<routelist_pin_t> current;
};

// The file of the general ROUTING key at the last refresh; null when none.
routelist_t *routelist_global(void);

// Parse the routing file of that name into a new snapshot; *allok (when not null) gets 0 when the
// file could not be read to its end. Never null.
routelist_pin_t routelist_parse(slice_t filename, int *allok);
// The snapshot a decision scans; empty for null or a file never parsed.
routelist_pin_t routelist_pin(const routelist_t *list);

// rle_addout for a routing line: the warnings also name its row.
void rle_addout_row(routetarget_t *target, const slice_t outname, const vbuf_t *filename, int row);

// Attach the plug-in of that name to a plug-in line: true, or false with an ERROR when no such
// plug-in exists.
bool routelist_set_plugin(routelistentry_t *rle, const char *name);

// Free one parsed line and what it owns; null ignored.
void routelistentry_free(routelistentry_t *rle);

// ---- one routing decision ----

typedef enum rle_hit_e {
  RLE_PASS = 0,     // the line does not hit
  RLE_HIT_PREFIX,   // prefix or condition hit
  RLE_HIT_KEYWORD,
  RLE_HIT_WEAK,
  RLE_HIT_STAR,
  RLE_HIT_CONN,
  RLE_HIT_PLUGIN,
  RLE_STOP,         // a plug-in error ends the scan
} rle_hit_t;

#define RLE_FETCHED_KEYWORD 0x1
#define RLE_FETCHED_DESTNETWORK 0x2

typedef struct rle_matcharg_s {
  int kwsession_checked;  // the keyword-session lookup was made
  // keyword and destnetwork are read from the message when a line first needs them (fetched).
  slice_t sourceaddr, destaddr, inconnector, keyword, destnetwork;
  int fetched;  // RLE_FETCHED_ bits
  kwsession_t *kwsession;  // held (busy) when not null; released by rle_matcharg_done
  QE *qe;
  connectorchild_t *cc;
  int ozm_error;  // a routing plug-in's error; non-zero ends the decision
  const routelistentry_t *kwrle, *starrle, *kwrle_weak, *connrle, *prefixrle, *pluginrle;
  vbuf_t plugin_route;  // the route text a routing plug-in returned
} rle_matcharg_t;

// Fill the state from the message; rle_matcharg_done releases a held session and the plug-in
// route text.
void rle_matcharg_init(rle_matcharg_t *m, connectorchild_t *cc, QE *qe);
void rle_matcharg_done(rle_matcharg_t *m);

// 1 when one prefix hits the message (a message without DESTADDR matches none).
int routeprefix_test(const routeprefix_t *p, const rle_matcharg_t *m);
// The keyword test of a line (true when it has no keyword).
int routelist_keywordok(const routelistentry_t *rle, rle_matcharg_t *m);
// The per-line test of a scan: what the line gives the message. May look the keyword session
// up (once per decision) and call a plug-in line's plug-in.
rle_hit_t rle_testline(rle_matcharg_t *m, const routelistentry_t *rle);

// Scan a snapshot in file order, recording the first hit in m; with linear every line is tested,
// else only the lines the index leaves.
void routelist_scan(const routelist_snapshot *snap, rle_matcharg_t *m, int linear);

// The decision over a pinned snapshot (routelist_route without the pin); linear as above.
connector_t *routelist_decide(connectorchild_t *cc, const routelist_snapshot *snap, QE *qe,
                              int *err, int linear);

#endif  // KIV_POLICY_ROUTELIST_INT_H
