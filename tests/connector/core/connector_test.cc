// Connectors, instances and the registry: names, slots, protocol tables, transaction numbers, log
// decisions, and release of full connectors (every byte they took is given back).
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__, so
// the test below accepts either. The two #if lines stay nested because a compiler without
// __has_feature could not parse the call on the same line. A KIV_HAS_ASAN left undefined counts as
// 0.
#define KIV_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || KIV_HAS_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the sanitizer's allocator
#endif

#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/notifiertype.h"
#include "connector/session/session.h"
#include "message/store/qe-db.h"
#include "message/store/tcdriver.h"
#include "policy/acl.h"
#include "policy/mapping.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

namespace {

// Ends a connector through connector_free, which also takes the instances made with
// connector_createchild. That is why the tests never destroy those one by one, and why a failed
// ASSERT still releases everything.
struct ConnectorDeleter {
  void operator()(connector_t *c) const { connector_free(c); }
};
using ConnectorPtr = std::unique_ptr<connector_t, ConnectorDeleter>;

// The protocol is assigned after connector_create but before a test creates instances, so those
// instances belong to a connector whose protocol is already set.
ConnectorPtr MakeConnector(const char *name, protocol_t protocol = PROTOCOL_SMPP) {
  ConnectorPtr c(connector_create(name));
  c->protocol = protocol;
  return c;
}

TEST(ConnectorObjects, InstanceNames) {
  ConnectorPtr c = MakeConnector("smsc1");
  connectorchild_t *first = connector_createchild(c.get());
  // An instance without a connector still gets a printable name, with "<unknown>" in place of the
  // connector's. No connector owns it, so the test has to destroy it itself.
  connectorchild_t *orphan = connectorchild_create(nullptr, 0);
  struct {
    connectorchild_t *cc;
    const char *name;
  } cases[] = {
      {first, "(smsc1,0)"},
      {connector_getdummychild(c.get()), "(smsc1,-1)"},
      {orphan, "(<unknown>,0)"},
  };
  for (const auto &tc : cases) EXPECT_STREQ(tc.cc->nameno, tc.name);
  connectorchild_destroy(orphan);
}

// The marker for "not set" differs between fields: -1 for force_dcs, force_dlr_in and the ton of
// an address entry, INT_MIN for force_vp, default_vp and default_charcode_text_out. Code that
// tests one of these fields has to compare with the marker of that field.
TEST(ConnectorObjects, FreshConnectorForcesNothing) {
  ConnectorPtr c = MakeConnector("fresh");
  EXPECT_EQ(c->conntype, 1);
  EXPECT_EQ(c->force_dcs, -1);
  EXPECT_EQ(c->force_dlr_in, -1);
  EXPECT_EQ(c->force_vp, INT_MIN);
  EXPECT_EQ(c->default_vp, INT_MIN);
  EXPECT_EQ(c->default_charcode_text_out, INT_MIN);
  EXPECT_EQ(c->dcs_for_latin1, 3);
  EXPECT_EQ(c->dcs_for_ia5, 1);
  EXPECT_EQ(c->addressinfo[0][1][0].ton, -1);
  // The dummy child carries number -1 but sits outside the slots: asking for slot -1 yields null,
  // not the dummy, and it does not add to current_instances.
  EXPECT_EQ(connector_getdummychild(c.get())->instance, -1);
  EXPECT_EQ(connector_getchild(c.get(), -1), nullptr);  // never a slot
  EXPECT_EQ(c->current_instances, 0);
}

// With slots 0, 1 and 2 taken and 1 ended, the next instance fills the gap at 1 instead of opening
// slot 3. Instance numbers are therefore reused and do not identify one instance for the life of
// the connector.
TEST(ConnectorObjects, EndedSlotIsTakenAgain) {
  ConnectorPtr c = MakeConnector("smsc1");
  connectorchild_t *cc[3];
  for (int i = 0; i < 3; i++) {
    cc[i] = connector_createchild(c.get());
    EXPECT_EQ(cc[i]->instance, i);
    EXPECT_EQ(cc_getstate(cc[i]), ZRTTHREADSTATE_IDLE);
    EXPECT_EQ(cc_getreaderstate(cc[i]), ZRTTHREADSTATE_DEAD);
  }
  EXPECT_EQ(c->current_instances, 3);
  // connector_childexit empties the slot and lowers the count at once, but the instance itself is
  // only moved to deathrow. It stays allocated there, still owned by the connector.
  connector_childexit(cc[1]);
  EXPECT_EQ(c->current_instances, 2);
  EXPECT_EQ(connector_getchild(c.get(), 1), nullptr);
  EXPECT_EQ(pbuf_size(c->deathrow), 1);

  connectorchild_t *next = connector_createchild(c.get());
  EXPECT_EQ(next->instance, 1);
  EXPECT_EQ(connector_getchild(c.get(), 1), next);
  EXPECT_STREQ(next->nameno, "(smsc1,1)");

  // The list only borrows the instances. Without PBUF_NOFREE, pbuf_destroy could release objects
  // that the connector still owns and frees later.
  pbuf_t live;
  pbuf_init(&live, 0, 0, PBUF_NOFREE);
  connector_get_children(c.get(), &live);
  // Slots 0 and 2 plus the new instance in slot 1 make three; the ended one in deathrow is not
  // reported as live.
  EXPECT_EQ(pbuf_size(&live), 3);
  pbuf_destroy(&live);
}

// The table runs from 0 to 20. The cases 21 and -1 lie just outside either end and must give null,
// not read past the table.
TEST(ConnectorObjects, ProtocolNames) {
  struct {
    int protocol;
    const char *name;
  } cases[] = {{0, "NONE"}, {1, "OZM"}, {12, "cdr"}, {18, "CMG"}, {20, "ROUTE"},
               {21, nullptr}, {-1, nullptr}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.protocol);
    if (tc.name == nullptr)
      EXPECT_EQ(connector_getprotocolstr(tc.protocol), nullptr);
    else
      EXPECT_STREQ(connector_getprotocolstr(tc.protocol), tc.name);
  }
  EXPECT_STREQ(connector_getstatestr(ZRTTHREADSTATE_BOUND), "BOUND");
  // A state without a name gives an empty string, unlike an unknown protocol, which gives null.
  // Callers can print a state name directly but must check a protocol name.
  EXPECT_STREQ(connector_getstatestr(5), "");
}

// Transaction numbers per protocol: where they start and what follows.
TEST(ConnectorObjects, TransactionNumberSequences) {
  struct {
    const char *label;
    protocol_t protocol;
    subprotocol_t subprotocol;
    int start;
    // The first element is a count, the rest are expected numbers. For CIMD2 the first call
    // returns 1, the 126 skipped calls return 3 to 253, and the next three return 255, 1 and 3.
    // With SMSCI the same steps go on to 257 and 259, without the reduction.
    std::vector<int> skip_then;  // {steps to skip, expected values after them...}
  } cases[] = {
      // 1, 3, ..., 255 is 128 values; then 257 reduced to 1.
      {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_NONE, 1, {126, 255, 1, 3}},
      {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 1, {126, 255, 257, 259}},
      {"SMPP at the top", PROTOCOL_SMPP, SUBPROTOCOL_NONE, INT_MAX, {0, 1, 2}},
      {"UCP at the top", PROTOCOL_UCP, SUBPROTOCOL_NONE, INT_MAX, {0, 1}},
      {"CIMD2 SMSCI at the top", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, INT_MAX - 1,
       {0, 1, 3}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    ConnectorPtr c = MakeConnector("trn", tc.protocol);
    c->subprotocol = tc.subprotocol;
    // The first number handed out is first_trn itself, not its successor. Starting at INT_MAX, or
    // at INT_MAX - 1 where the step is 2, makes the very next call cross the top of int; the
    // sequence must then restart at 1 and never turn negative.
    c->first_trn = tc.start;
    connectorchild_t *cc = connector_createchild(c.get());
    EXPECT_EQ(cc_trninc(cc), tc.start);
    for (int i = 0; i < tc.skip_then[0]; i++) cc_trninc(cc);
    // Each comparison calls cc_trninc and so uses up a number, which makes the order of the
    // expected values significant.
    for (size_t i = 1; i < tc.skip_then.size(); i++) EXPECT_EQ(cc_trninc(cc), tc.skip_then[i]);
  }
  // Without an instance the result is 0, a value that none of the sequences above produces.
  EXPECT_EQ(cc_trninc(nullptr), 0);
}

TEST(ConnectorObjects, NewConnectionRestartsAtFirstTrn) {
  ConnectorPtr c = MakeConnector("smsc1", PROTOCOL_UCP);
  c->first_trn = 5;
  // The hook is a plain function pointer, so the lambda cannot capture and has to count in a
  // static. The separate assignment resets it when the test is repeated within one process.
  static int inits;
  inits = 0;
  c->func_trninfo_init = [](connectorchild_t *) { inits++; };
  connectorchild_t *cc = connector_createchild(c.get());
  // Moves the counter past 5 so that the restart is visible: the next call returns 5 again only if
  // cc_new_connection has reset the sequence.
  for (int i = 0; i < 4; i++) cc_trninc(cc);
  cc->unbindreceived = 1;
  // A socket pair supplies a real open descriptor without any network. The test closes only its
  // own end, fds[1].
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  cc_new_connection(cc, fds[0]);
  EXPECT_EQ(cc_trninc(cc), 5);
  EXPECT_EQ(cc->unbindreceived, 0);
  EXPECT_EQ(inits, 1);
  EXPECT_FALSE(cc_socket_closed(cc));
  close(fds[1]);
  // The instance owns the descriptor now: freeing the connector closes it.
}

TEST(ConnectorObjects, RegistryAndNameHooks) {
  connectors_init();
  // Held as a raw pointer because, once added, the connector is released by connectors_free at the
  // end. A ConnectorPtr would free it a second time.
  connector_t *c = connector_create("registered");
  connector_add(c);
  connector_install_hooks();
  EXPECT_EQ(connector_find(slice_from_str("registered")), c);
  EXPECT_EQ(connector_find(slice_from_str("missing")), nullptr);
  slice_t name = qe_db_get_hooks()->connector_name(c);
  EXPECT_EQ(std::string((const char *)name.ptr, name.len), "registered");
  EXPECT_STREQ(connector_name(c), "registered");
  // rle_addout looks names up in the registry, so the connector has to be added first. The unknown
  // name "missing" adds no entry, which leaves one target for two calls.
  routetarget_t *target = routetarget_create();
  rle_addout(target, slice_from_str("registered"), nullptr);
  rle_addout(target, slice_from_str("missing"), nullptr);
  ASSERT_EQ(pbuf_size(&target->outs), 1);
  EXPECT_EQ(pbuf_getat(&target->outs, 0), c);
  slice_t out = routetarget_outname(target, 0);
  EXPECT_EQ(std::string((const char *)out.ptr, out.len), "registered");
  routetarget_free(target);
  EXPECT_EQ(connector_name(nullptr), nullptr);
  connector_createchild(c);
  connector_createchild(c);
  // Clearing empties the lookup tree and retires the instances but does not free the connector, so
  // c may still be read in the checks below. Only after connectors_free is the pointer dead.
  connectors_clear();  // shutdown: every live instance goes to deathrow
  EXPECT_EQ(pbuf_size(c->deathrow), 2);
  EXPECT_EQ(connector_getchild(c, 0), nullptr);
  EXPECT_EQ(c->current_instances, 0);
  EXPECT_EQ(connector_tree, nullptr);
  connectors_free();
  EXPECT_EQ(connectors, nullptr);
  EXPECT_EQ(connector_tree, nullptr);
}

// The facility in the flags chooses the threshold. Delivery-report messages are measured against
// dlr_loglevel, so DEBUG2 passes at 6. The connector and profiling facilities, and messages with
// no facility, are measured against loglevel, where 4 lets INFO through and stops DEBUG.
TEST(ConnectorObjects, LogDecisions) {
  ConnectorPtr c = MakeConnector("smsc1");
  c->loglevel = 4;
  c->dlr_loglevel = 6;
  struct {
    int flags;
    int pass;
  } cases[] = {
      {XLOG_INFO, 1},  {XLOG_DEBUG, 0},  {XLOG_FAC_DLR | XLOG_DEBUG2, 1},
      {XLOG_FAC_CONNECTOR | XLOG_DEBUG, 0}, {XLOG_FAC_PROFILING | XLOG_DEBUG, 0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.flags);
    EXPECT_EQ(connector_logcheck(c.get(), tc.flags), tc.pass);
    EXPECT_EQ(connectorchild_logcheck(c->dummychild, tc.flags), tc.pass);
  }
  int dlr = 0;
  EXPECT_EQ(connector_get_loglevels(c.get(), &dlr), 4);
  EXPECT_EQ(dlr, 6);
  // With no connector, instance or info record there is no level to compare with, and the message
  // is let through: even DEBUG2 passes.
  EXPECT_EQ(connector_logcheck(nullptr, XLOG_DEBUG2), 1);
  EXPECT_EQ(connectorchild_logcheck(nullptr, XLOG_DEBUG2), 1);
  EXPECT_EQ(connectorinfo_logcheck(nullptr, XLOG_DEBUG2), 1);
}

TEST(ConnectorObjects, InfoCarriesDefaultCredentials) {
  ConnectorPtr c = MakeConnector("smsc1");
  c->loglevel = 5;
  // The options have to be in place before the instance is created, because its info record takes
  // copies of the name and password at that point.
  ozm_option_add(&c->oh_default, OZM_KEY_USERNAME, "user");
  ozm_option_add(&c->oh_default, OZM_KEY_PASSWORD, "secret");
  connectorchild_t *cc = connector_createchild(c.get());
  connectorinfo_t *info = connectorchild_getinfo(cc);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->instance, 0);
  EXPECT_STREQ(vbuf_tostring(&info->name), "smsc1");
  EXPECT_STREQ(vbuf_tostring(&info->username), "user");
  EXPECT_STREQ(vbuf_tostring(&info->password), "secret");
  EXPECT_EQ(connectorinfo_logcheck(info, XLOG_DEBUG), 1);
  // Level 5 sits exactly between the two: DEBUG is admitted and DEBUG2 is not.
  EXPECT_EQ(connectorinfo_logcheck(info, XLOG_DEBUG2), 0);
}

// Everything a configuration run and the instances fill.
void Fill(connector_t *c) {
  static const char *const texts[] = {"smsc.example", "0-9", "pw", "user", "backup"};
  vbuf_t *fields[] = {&c->address, &c->addressrange, &c->authpassword, &c->authusername,
                      &c->failover};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
    vbuf_append(fields[i], texts[i]);
    // The second append pushes each text out of the buffer's inline store and onto the heap. Short
    // texts alone would allocate nothing, and a missing release would go unnoticed.
    vbuf_append(fields[i], "-a-text-longer-than-the-inline-store");
  }
  vbuf_append(&c->waitfor, "OK and a text longer than sixteen bytes");
  vbuf_append(&c->addressinfo[1][0][1].address, "forced-source-address-text");
  c->aclblack = acl_create(ACL_TYPE_BLACK);
  c->aclwhite = acl_create(ACL_TYPE_WHITE);
  // The containers receive free as their element destructor, so each strdup below passes to its
  // container and must not be freed separately.
  c->localips = pbuf_create(2, 2, free);
  pbuf_append(c->localips, strdup("127.0.0.1"));
  c->replacements = list_create(LISTTYPE_LL, nullptr, free);
  list_insert(c->replacements, strdup("15=315"));
  c->retryscheme = list_create(LISTTYPE_LL, nullptr, free);
  list_insert(c->retryscheme, strdup("1:10"));
  sublist_append(&c->regexp_destaddr, "s/^00/+/");
  int err = 0;
  PCRE2_SIZE offset = 0;
  c->valid_destaddr_in =
      pcre2_compile((PCRE2_SPTR) "^\\+?[0-9]+$", PCRE2_ZERO_TERMINATED, 0, &err, &offset, nullptr);
  c->throttle = throttle_create(10, 10);
  map_t *map = map_create(MAP_INT);
  map_add(map, 1, 2);
  c->errorcode_map = map;
  // Built by hand as a zeroed block, so the lock and the entry list need their own initialisation
  // before use. From here on the connector owns the block.
  c->proxies = static_cast<proxyconfig_t *>(calloc(1, sizeof(proxyconfig_t)));
  mutex_init(&c->proxies->lock);
  pbuf_init(&c->proxies->entries, 0, 0, free);
  pbuf_append(&c->proxies->entries, strdup("partner"));
  // Fill runs twice on one connector in the refill test. Overwriting the pointer without freeing
  // it first would lose the URL of the first run and show up as leaked bytes.
  url_free(c->full_url);  // kept by a run's clear, like the queue
  c->full_url = url_create("http://example.org/path");
  ozm_option_add(&c->oh_default, OZM_KEY_ROUTEDLR, "dlrs");
  ozm_option_add(&c->oh_forced, OZM_KEY_USERNAME, "forced-user-name");
  // The notifier is zeroed, then its lock, buffers and options are initialised, and only then does
  // it enter the list. The list owns it afterwards, together with the long address on the heap.
  notifier_t *n = static_cast<notifier_t *>(calloc(1, sizeof(notifier_t)));
  mutex_init(&n->lock);
  vbuf_init0(&n->connector);
  vbuf_init0(&n->destaddr);
  ozm_oh_init(&n->oh, 0);
  vbuf_append(&n->destaddr, "+49123456789012345678");
  pbuf_append(&c->notifiers.lists[NOTIFIER_STATE_CHANGE], n);
}

// Gives each instance a state machine, a heap-held system id, a queued reply with its own message
// record and a parked failure, so that freeing the connector has to reach all of them.
void FillInstances(connector_t *c) {
  for (int i = 0; i < 3; i++) {
    connectorchild_t *cc = connector_createchild(c);
    cc->csm = csm_create(&cc->cond);
    csm_handle_event(cc->csm, CSM_EVENT_CONNECTED, nullptr);
    vbuf_append(&cc->systemid, "a-system-id-longer-than-inline");
    oppending_t *reply = oppending_create();
    vbuf_append(&reply->vbuf, "encoded reply");
    reply->qepdu = qepdu_create();
    vbuf_append(&reply->qepdu->destaddr, "+4912345678901234567890");
    pbuf_append(&cc->pending_replies, reply);
    connector_mark_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, 13);
  }
  // Moves the middle instance to deathrow. connector_free then has to release both kinds: the live
  // instances 0 and 2 and the ended one.
  connector_childexit(connector_getchild(c, 1));
}

// The bytes the heap holds for the program now.
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || KIV_HAS_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks is glibc's count of bytes in allocated chunks, so memory that was freed but not yet
  // returned to the system does not count.
  return mallinfo2().uordblks;
#endif
}

// A connector filled by make(), then freed: what the heap holds after is what it held before. A
// first round allocates whatever the code sets up once for the whole program.
template <typename Make>
void ExpectFreedClean(Make make) {
  connector_free(make());
  const size_t before = LiveHeapBytes();
  // The byte counts must match exactly, so nothing else in the process may allocate and keep
  // memory between the two readings. The lambda must hand back the connector it built; whatever it
  // keeps elsewhere would count as left behind.
  connector_free(make());
  EXPECT_EQ(LiveHeapBytes(), before) << "bytes left behind by connector_free";
}

TEST(ConnectorObjects, FullConnectorFreesClean) {
  ExpectFreedClean([] {
    connector_t *c = connector_create("full");
    Fill(c);
    FillInstances(c);
    return c;
  });
  const size_t before = LiveHeapBytes();
  // Freeing a null connector is allowed and must leave the heap as it was.
  connector_free(nullptr);
  EXPECT_EQ(LiveHeapBytes(), before);
}

TEST(ConnectorObjects, ClearedAndRefilledConnectorFreesClean) {
  connector_t *c = connector_create("refilled");
  Fill(c);
  FillInstances(c);
  // A clear puts fields back to their defaults, not to zero: ton returns to -1 and dcs_for_latin1
  // to 3. Pointers such as aclblack become null, so the next run can fill them without losing an
  // old object.
  connector_clear(c, 0);
  EXPECT_EQ(vbuf_length(&c->address), 0u);
  EXPECT_EQ(c->aclblack, nullptr);
  EXPECT_EQ(c->addressinfo[1][0][1].ton, -1);
  EXPECT_EQ(vbuf_length(&c->addressinfo[1][0][1].address), 0u);
  EXPECT_EQ(c->dcs_for_latin1, 3);
  EXPECT_EQ(pbuf_size(&c->notifiers.lists[NOTIFIER_STATE_CHANGE]), 0);
  EXPECT_STREQ(c->name, "refilled");  // the instances and the name survive a run
  EXPECT_NE(connector_getchild(c, 0), nullptr);
  // Filling again on top of the cleared fields is what a second configuration run does. Anything
  // the clear forgot to release would be overwritten here and lost.
  Fill(c);
  connector_free(c);
  // Repeats the whole cycle under measurement, since the checks above look at values and cannot
  // see lost memory.
  ExpectFreedClean([] {
    connector_t *again = connector_create("refilled");
    Fill(again);
    FillInstances(again);
    connector_clear(again, 0);
    Fill(again);
    return again;
  });
}

// A reload unloads a removed connector, and freeing it later unloads it again: the driver hears
// of it once.
TEST(ConnectorObjects, UnloadCallsTheDriverShutdownOnce) {
  static int shutdowns;
  shutdowns = 0;
  ConnectorPtr c = MakeConnector("dll", PROTOCOL_DLL);
  // The driver's hook is replaced by a counter. It is a function pointer, which is why the counter
  // is static and not captured.
  c->protodriver->shutdown = [](connector_t *) { shutdowns++; };
  connector_unload_plugins(c.get(), nullptr);
  EXPECT_EQ(shutdowns, 1);
  connector_unload_plugins(c.get(), nullptr);
  // The connector is freed explicitly, not at the end of the scope, so that the last check also
  // covers the unload inside connector_free.
  c.reset();  // connector_free unloads as well
  EXPECT_EQ(shutdowns, 1);
}

TEST(ConnectorObjects, PduRecordsUseTheirInlineStores) {
  qepdu_t *pdu = qepdu_create();
  // A new record's buffer starts out pointing into the record itself. Such a record must not be
  // copied byte by byte, as the copy would point into the original.
  EXPECT_EQ(pdu->msg.ptr, pdu->msgbuf);
  vbuf_append(&pdu->msg, std::string(300, 'x').c_str());
  EXPECT_EQ(vbuf_length(&pdu->msg), 300u);
  // This variant takes the address of the pointer and sets it to null, while oppending_free and
  // opsent_free take the pointer by value and leave the caller's copy dangling.
  qepdu_free_ptr(&pdu);
  EXPECT_EQ(pdu, nullptr);
  oppending_t *op = oppending_create();
  EXPECT_EQ(op->vbuf.ptr, op->databuf);
  // The message record now belongs to the pending operation and goes with it; opsent_t below works
  // the same way. Freeing it separately would free it twice.
  op->qepdu = qepdu_create();
  oppending_free(op);
  opsent_t *sent = opsent_create();
  sent->qepdu = qepdu_create();
  opsent_free(sent);
  oppending_free(nullptr);
  opsent_free(nullptr);
}

}  // namespace
