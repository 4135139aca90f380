// Reading the records of the stores back from kiv.xml: delivery reports, SAT entries and keyword
// sessions (with their route options). Each reader looks at the element's children in order,
// skips text, matches names exactly and treats an empty element as absent; unknown names are
// ignored.
#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "base/xstring.h"
#include "daemon/xmlspool.h"
#include "message/ozm.h"
#include "policy/routelisttype.h"
#include "services/sat.h"
#include "services/store_xml.h"

namespace {

const char *name_of(const xmlNode *node) { return reinterpret_cast<const char *>(node->name); }

bool named(const xmlNode *node, const char *name) { return strcmp(name_of(node), name) == 0; }

void got_child(const char *func, const xmlNode *node) {
  xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", func, name_of(node));
}

// ---- delivery reports ----

enum dlr_kind { DLR_TEXT, DLR_NUMBER, DLR_TIME, DLR_TON, DLR_NPI };

struct dlr_field {
  const char *name;
  dlr_kind kind;
  size_t offset;  // of the vbuf_t, int, time_t or typed_address_t in dlr_t
};

#define DLR_AT(field) offsetof(dlr_t, field)

const dlr_field dlr_fields[] = {
    {"id", DLR_TEXT, DLR_AT(id)},
    {"status", DLR_NUMBER, DLR_AT(status)},
    {"flags", DLR_NUMBER, DLR_AT(flags)},
    {"created", DLR_TIME, DLR_AT(created)},
    {"expires", DLR_TIME, DLR_AT(expires)},
    {"expired", DLR_TIME, DLR_AT(expired)},
    {"submitted", DLR_TIME, DLR_AT(submitted)},
    {"donets", DLR_TIME, DLR_AT(donets)},
    {"sourceaddr", DLR_TEXT, DLR_AT(sourceaddr)},
    {"sourceaddrin", DLR_TEXT, DLR_AT(sourceaddrin.address)},
    {"sourceaddrton", DLR_TON, DLR_AT(sourceaddrin)},
    {"sourceaddrnpi", DLR_NPI, DLR_AT(sourceaddrin)},
    {"destaddr", DLR_TEXT, DLR_AT(destaddr)},
    {"destaddrin", DLR_TEXT, DLR_AT(destaddrin.address)},
    {"destaddrton", DLR_TON, DLR_AT(destaddrin)},
    {"destaddrnpi", DLR_NPI, DLR_AT(destaddrin)},
    {"keyword", DLR_TEXT, DLR_AT(keyword)},
    {"keywordin", DLR_TEXT, DLR_AT(keywordin)},
    {"connectorname", DLR_TEXT, DLR_AT(connectorname)},
    {"route", DLR_TEXT, DLR_AT(route)},
    {"xusername", DLR_TEXT, DLR_AT(xusername)},
    {"dlraddress", DLR_TEXT, DLR_AT(dlraddress)},
    {"dlrpid", DLR_TEXT, DLR_AT(dlrpid)},
    {"pluginarg", DLR_TEXT, DLR_AT(pluginarg)},
};

void dlr_read_field(xmlDoc *doc, xmlNode *node, const dlr_field &f, dlr_t *dlr) {
  char *at = reinterpret_cast<char *>(dlr) + f.offset;
  switch (f.kind) {
    case DLR_TEXT:
      persist_parsexml_match_vbuf(doc, node, f.name, reinterpret_cast<vbuf_t *>(at));
      break;
    case DLR_NUMBER:
      *reinterpret_cast<int *>(at) = static_cast<int>(persist_parsexml_int(doc, node));
      break;
    case DLR_TIME:
      *reinterpret_cast<time_t *>(at) = static_cast<time_t>(persist_parsexml_int(doc, node));
      break;
    case DLR_TON:
      reinterpret_cast<typed_address_t *>(at)->ton =
          static_cast<ozm_addrton_t>(persist_parsexml_int(doc, node));
      break;
    case DLR_NPI:
      reinterpret_cast<typed_address_t *>(at)->npi =
          static_cast<ozm_addrnpi_t>(persist_parsexml_int(doc, node));
      break;
  }
}

// ---- SAT entries ----

struct sat_text {
  const char *name;
  vbuf_t satentry_t::*field;
};

const sat_text sat_texts[] = {
    {"sourceaddr", &satentry_t::sourceaddr},
    {"sat_sourceaddr", &satentry_t::sat_sourceaddr},
    {"reference", &satentry_t::reference},
    {"username", &satentry_t::username},
    {"route", &satentry_t::route},
    {"messageid", &satentry_t::messageid},
    {"references", &satentry_t::references},
    {"origmessage", &satentry_t::origmessage},
    {"sourcefullname", &satentry_t::sourcefullname},
    {"destfullname", &satentry_t::destfullname},
    {"subject", &satentry_t::subject},
    {"origdestaddr", &satentry_t::destaddr},
};

}  // namespace

int persist_parsexml_dlr(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t * /*info*/) {
  if (node == nullptr) return 0;
  dlr_t *dlr = dlr_create();
  for (xmlNode *child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    got_child("persist_parsexml_dlr", child);
    for (const dlr_field &f : dlr_fields) {
      if (!named(child, f.name)) continue;
      dlr_read_field(doc, child, f, dlr);
      break;
    }
  }
  dlr_save(dlr);
  return 0;
}

int persist_parsexml_sat(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t *info) {
  if (node == nullptr) return 0;
  satentry_t *entry = satentry_create();
  char *pool = nullptr;
  vbuf_t destaddr;
  vbuf_init0(&destaddr);
  for (xmlNode *child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    got_child("persist_parsexml_sat", child);
    if (named(child, "expire")) {
      entry->expire = static_cast<time_t>(persist_parsexml_int(doc, child));
    } else if (named(child, "origmessage_charset")) {
      entry->origmessage_charset = static_cast<int>(persist_parsexml_int(doc, child));
    } else if (persist_parsexml_match_string(doc, child, "pool", &pool) != 0 &&
               persist_parsexml_match_vbuf(doc, child, "destaddr", &destaddr) != 0) {
      for (const sat_text &t : sat_texts)
        if (persist_parsexml_match_vbuf(doc, child, t.name, &(entry->*t.field)) == 0) break;
    }
  }
  satpool_t *sp = pool != nullptr ? satpool_find(pool) : nullptr;
  int rc = 0;
  if (sp == nullptr) {
    xlog(XLOG_INFO, "%s: can't find pool `%s'\n", "persist_parsexml_sat",
         pool != nullptr ? pool : "");
    satentry_free(entry);
    rc = -1;
  } else if (sat_add_entry(sp, &destaddr, entry, info != nullptr ? info->now : 0) != 0) {
    satentry_free(entry);
  }
  free(pool);
  vbuf_freeptr(&destaddr);
  return rc;
}

int persist_parsexml_kwsession_set(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t *info) {
  if (node == nullptr || info == nullptr || info->session == nullptr ||
      info->session->target == nullptr)
    return -1;
  int64_t key = 0;
  vbuf_t value;
  vbuf_init0(&value);
  for (xmlNode *child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    got_child("persist_parsexml_kwsession_set", child);
    if (named(child, "key")) {
      key = persist_parsexml_int(doc, child);
    } else if (named(child, "value")) {
      // The value is always hexadecimal, whatever the attribute says.
      xmlChar *text = xmlNodeGetContent(child);
      const char *hex = text != nullptr ? reinterpret_cast<const char *>(text) : "";
      if (*hex != '\0' && valid_hexmessage(hex))
        vbuf_init_from_hex(&value, hex, static_cast<int>(strlen(hex)));
      else
        vbuf_init(&value);
      xmlFree(text);
    }
  }
  int rc = -1;
  if (key > 0 && key <= INT32_MAX && vbuf_length(&value) > 0) {
    ozm_option_t *opt = ozm_option_create_string(static_cast<int>(key), vbuf_notnull(&value),
                                                 static_cast<int>(vbuf_length(&value)));
    if (opt != nullptr && pbuf_append(&info->session->target->options, opt) >= 0)
      rc = 0;
    else
      ozm_option_free(opt);
  }
  vbuf_freeptr(&value);
  return rc;
}

int persist_parsexml_keywordsession(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t *info) {
  if (node == nullptr || info == nullptr) return 0;
  kwsession_t *s = kwsession_create0();
  s->target = routetarget_create();
  s->lifetime = 3600;
  s->expires = info->now + 3600;
  info->session = s;
  routetarget_t *target = s->target;
  vbuf_t source;
  vbuf_init0(&source);
  vbuf_append(&source, PERSIST_XMLFILE);
  vbuf_t out;
  vbuf_init0(&out);
  bool expires_given = false;
  int rc = 0;
  for (xmlNode *child = node->children; child != nullptr && rc == 0; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    got_child("persist_parsexml_keywordsession", child);
    if (named(child, "expires")) {
      s->expires = static_cast<time_t>(persist_parsexml_int(doc, child));
      expires_given = true;
    } else if (named(child, "lifetime")) {
      s->lifetime = static_cast<int>(persist_parsexml_int(doc, child));
      if (!expires_given) s->expires = info->now + s->lifetime;
    } else if (named(child, "lb")) {
      target->lb = static_cast<int>(persist_parsexml_int(doc, child));
    } else if (named(child, "out")) {
      if (persist_parsexml_match_vbuf(doc, child, "out", &out) == 0)
        rle_addout(target, slice_from_vbuf(&out), &source);
    } else if (named(child, "set")) {
      rc = persist_parsexml_kwsession_set(doc, child, info);
    } else {
      // Each of these takes its own name only.
      persist_parsexml_match_vbuf(doc, child, "sourceaddr", &s->sourceaddr);
      persist_parsexml_match_vbuf(doc, child, "destaddr", &s->destaddr);
      persist_parsexml_match_vbuf(doc, child, "username", &target->username);
    }
  }
  if (rc == 0) kwsession_save(s);
  kwsession_free2(s, 0);
  info->session = nullptr;
  vbuf_freeptr(&out);
  vbuf_freeptr(&source);
  return rc;
}
