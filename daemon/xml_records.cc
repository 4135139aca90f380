// Reading the records of the stores back from kiv.xml: SAT entries and keyword sessions (with
// their route options); delivery reports are read in xml_dlr.cc. Each reader looks at the
// element's children in order, skips text, matches names exactly and treats an empty element as
// absent; unknown names are ignored.
#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "base/text/xstring.h"
#include "daemon/xmlspool.h"
#include "message/ozm.h"
#include "policy/routelisttype.h"
#include "services/sat.h"
#include "services/store_xml.h"

namespace {

// libxml2 keeps names as unsigned xmlChar; the cast lets strcmp and the log's %s take them.
const char *name_of(const xmlNode *node) { return reinterpret_cast<const char *>(node->name); }

bool named(const xmlNode *node, const char *name) { return strcmp(name_of(node), name) == 0; }

void got_child(const char *func, const xmlNode *node) {
  xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", func, name_of(node));
}

// ---- SAT entries ----

struct sat_text {
  const char *name;
  // A pointer to member, so that one table row serves whichever entry is being read, through
  // entry->*field.
  vbuf_t satentry_t::*field;
};

// Element name and member differ in the last row: <origdestaddr> fills the entry's destaddr, while
// an element <destaddr> is taken by the reader itself and handed to sat_add_entry separately.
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

// Children may come in any order, so the entry, pool name and destination are collected first and
// the pool is looked up only after the loop. An unknown or absent pool returns -1, which stops the
// whole import; an entry that the pool refuses is dropped and the import goes on.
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
      // The matchers return 0 on a hit, so the chain moves on only while each one fails. An empty
      // <pool> also fails, falls through to the table and matches nothing there.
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
    // The entry still belongs to this function when the add fails; rc stays 0, so only this record
    // is lost.
    satentry_free(entry);
  }
  free(pool);
  vbuf_freeptr(&destaddr);
  return rc;
}

// Works on the session that persist_parsexml_keywordsession has put into info, and adds one option
// to its target. Any -1 from here makes that reader discard the session.
int persist_parsexml_kwsession_set(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t *info) {
  if (node == nullptr || info == nullptr || info->session == nullptr ||
      info->session->target == nullptr)
    return -1;
  // 0 stands for no key seen, which the range check after the loop refuses.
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
  // The key is checked as 64 bits before it is narrowed to int: 4294967297 would otherwise
  // typically wrap to 1 and set a different option.
  if (key > 0 && key <= INT32_MAX && vbuf_length(&value) > 0) {
    ozm_option_t *opt = ozm_option_create_string(static_cast<int>(key), vbuf_notnull(&value),
                                                 static_cast<int>(vbuf_length(&value)));
    // Once appended, the option belongs to the target's list; if it was not, it is released here.
    if (opt != nullptr && pbuf_append(&info->session->target->options, opt) >= 0)
      rc = 0;
    else
      ozm_option_free(opt);
  }
  vbuf_freeptr(&value);
  return rc;
}

// Builds one session from defaults, lets the children override them, and saves it only if no <set>
// failed. A failed <set> ends the loop, and its -1 stops the import.
int persist_parsexml_keywordsession(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t *info) {
  if (node == nullptr || info == nullptr) return 0;
  kwsession_t *s = kwsession_create0();
  s->target = routetarget_create();
  s->lifetime = 3600;
  // Default expiry, one hour after the import started: with now at 1000000 it is 1003600.
  s->expires = info->now + 3600;
  // Lent to persist_parsexml_kwsession_set, which reaches the target through info.
  info->session = s;
  routetarget_t *target = s->target;
  vbuf_t source;
  vbuf_init0(&source);
  // The file's name goes along with each route added by <out>, as its source.
  vbuf_append(&source, PERSIST_XMLFILE);
  vbuf_t out;
  vbuf_init0(&out);
  // Makes an explicit <expires> win in either order. With now at 1000000, a <lifetime> of 600
  // alone gives 1000600; an <expires> before it is kept, and one after it overwrites that value.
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
      // The buffer is reused: a match replaces its content, and the check keeps an empty <out>
      // from adding the previous route again.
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
  // Released whether saved or not, so info->session has to be cleared next or it would point at
  // freed memory.
  kwsession_free2(s, 0);
  info->session = nullptr;
  vbuf_freeptr(&out);
  vbuf_freeptr(&source);
  return rc;
}
