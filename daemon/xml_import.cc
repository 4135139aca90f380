// The import mode: kiv.xml read back into the connector queues and the stores.
//
// The messages go through the queues into the message store, which is put on the backend that
// BACKEND_QE names first, as for a normal run: a store opened on its built-in default would hide
// them from the next run. An element whose reader fails stops the import; what was read before it
// stays, and the SAT pools are then not written.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/queue/queue.h"
#include "daemon/daemon.h"
#include "daemon/persistfiles.h"
#include "daemon/xmlspool.h"
#include "message/backend.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"
#include "services/store_xml.h"

namespace {

constexpr const char *kFunc = "persist_importxml";

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

struct doc_free {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

typedef int (*element_reader_t)(xmlDoc *, xmlNode *, persist_xmlinfo_t *);

const struct {
  const char *name;
  element_reader_t read;
} readers[] = {
    {"qe", persist_parsexml_qe},
    {"dlr", persist_parsexml_dlr},
    {"sat", persist_parsexml_sat},
    {"keywordsession", persist_parsexml_keywordsession},
};

}  // namespace

int persist_parsexml_qe(xmlDoc * /*doc*/, xmlNode *node, persist_xmlinfo_t * /*info*/) {
  QE *qe = queue_readxml(node);
  if (qe != nullptr) queues_insert(qe);
  return 0;
}

int persist_parsexml_kiv(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t *info) {
  if (node == nullptr) return 0;
  for (xmlNode *child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const char *name = reinterpret_cast<const char *>(child->name);
    for (const auto &r : readers) {
      if (strcmp(name, r.name) != 0) continue;
      if (r.read(doc, child, info) != 0) {
        xlog(XLOG_ERROR, "%s: element <%s> on line %ld stopped the import\n", kFunc, name,
             xmlGetLineNo(child));
        return -1;
      }
      break;
    }
  }
  return 0;
}

int persist_importxml(const dynconf3_t *conf) {
  fd_closer file{open(PERSIST_XMLFILE, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    xlog(XLOG_INFO, "Can't open XML file '%s'\n", PERSIST_XMLFILE);
    return -1;
  }
  if (kiv_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, qe_db_setbackend) != 0)
    return -1;
  const int rc = qe_db_init();
  if (rc != 0) {
    xlog(XLOG_ERROR, "Could not initialize message store, qe_db_init returned %d\n", rc);
    return -1;
  }
  xmlInitParser();
  std::unique_ptr<xmlDoc, doc_free> doc(
      xmlReadFd(file.fd, PERSIST_XMLFILE, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                      XML_PARSE_NOWARNING));
  xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) {
    const xmlError *err = xmlGetLastError();
    xlog(XLOG_ERROR, "%s: file `%s' does not parse: %s", kFunc, PERSIST_XMLFILE,
         err != nullptr && err->message != nullptr ? err->message : "no root element\n");
    return -1;
  }
  xlog(XLOG_DEBUG, "%s: Got child `%s'\n", kFunc, reinterpret_cast<const char *>(root->name));
  persistfiles = 1;
  persist_xmlinfo_t info = {nullptr, xgetsecs2(kFunc)};
  int result = 0;
  if (strcmp(reinterpret_cast<const char *>(root->name), "kiv") == 0)
    result = persist_parsexml_kiv(doc.get(), root, &info);
  if (result == 0) satpools_persistall();
  return result;
}
