// TLS contexts and sessions on OpenSSL 3.
//
// A context owns its SSL_CTX and, when a CA file is configured, the trust store read from it. The
// store is replaced (never added to) when the file changes on disk, and each new session takes a
// reference on the store current at its start, so a reload never pulls the store from under a
// running handshake. info->lock guards current and castore.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/io.h"
#include "base/log.h"
#include "base/net/tcp.h"
#include "base/text/util.h"
#include "base/containers/xmalloc.h"
#include "base/net/xssl.h"
#include "base/net/io_int.h"

namespace {

struct VersionName {
  const char *name;
  int number;
};

const VersionName kVersionNames[] = {
    {"SSL3", 0x300},    {"SSLv3", 0x300},  {"TLS", 0x301},     {"TLS1", 0x301},
    {"TLSv1", 0x301},   {"TLS1_1", 0x302}, {"TLSv1.1", 0x302}, {"TLS1_2", 0x303},
    {"TLSv1.2", 0x303}, {"TLS1_3", 0x304}, {"TLSv1.3", 0x304},
};

// A path relative to the base directory unless it is absolute.
std::string base_path(const vbuf_t *name) {
  std::string path(vbuf_tostring(name), vbuf_length(name));
  if (path.empty() || path[0] == '/') return path;
  const char *dir = kivdir ? kivdir : getenv("KIVDIR");
  return std::string(dir ? dir : "/etc/kiv") + "/" + path;
}

void log_queued_errors(const char *function) {
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    xlog(XLOG_ERROR, "%s: %s\n", function, text);
  }
}

int password_cb(char *buf, int size, int, void *userdata) {
  const std::string *password = static_cast<const std::string *>(userdata);
  if (!password || size <= 0) return 0;
  int n = static_cast<int>(password->size());
  if (n > size - 1) n = size - 1;
  memcpy(buf, password->data(), n);
  buf[n] = 0;
  return n;
}

int verify_cb(int ok, X509_STORE_CTX *store) {
  if (!ok) {
    int err = X509_STORE_CTX_get_error(store);
    char subject[256] = "";
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    xlog(XLOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", "verify_cb", err,
         X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store), subject);
  }
  return ok;
}

// A fresh trust store from one CA file, or null.
X509_STORE *load_store(const std::string &path) {
  X509_STORE *store = X509_STORE_new();
  if (store && X509_STORE_load_file(store, path.c_str()) == 1) return store;
  X509_STORE_free(store);
  return nullptr;
}

time_t file_mtime(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

int use_keyfile(sslinfo_t *info, const vbuf_t *keyfile, const vbuf_t *password,
                const vbuf_t *cafile) {
  const char *fn = "ssl_use_keyfile";
  if (vbuf_length(keyfile) > 0) {
    std::string path = base_path(keyfile);
    if (SSL_CTX_use_certificate_chain_file(info->sslctx, path.c_str()) != 1) {
      xlog(XLOG_ERROR, "%s: Read cert failed %s\n", fn, path.c_str());
      log_queued_errors(fn);
      return -1;
    }
    std::string pass(vbuf_tostring(password), vbuf_length(password));
    if (!pass.empty()) {
      SSL_CTX_set_default_passwd_cb(info->sslctx, password_cb);
      SSL_CTX_set_default_passwd_cb_userdata(info->sslctx, &pass);
    }
    int ok = SSL_CTX_use_PrivateKey_file(info->sslctx, path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb(info->sslctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(info->sslctx, nullptr);
    if (ok != 1) {
      xlog(XLOG_ERROR,
           "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' section "
           "missing?\n",
           fn, path.c_str());
      log_queued_errors(fn);
      return -1;
    }
    if (SSL_CTX_check_private_key(info->sslctx) != 1) {
      xlog(XLOG_ERROR, "%s: Private key in file `%s' is invalid.\n", fn, path.c_str());
      log_queued_errors(fn);
      return -1;
    }
  }
  if (vbuf_length(cafile) > 0) {
    std::string path = base_path(cafile);
    vbuf_append2(&info->caname, path.data(), static_cast<int>(path.size()));
    xlog(XLOG_DEBUG2, "%s: load root bundle from `%s'\n", fn, path.c_str());
    time_t mtime = file_mtime(path);
    X509_STORE *store = mtime < 0 ? nullptr : load_store(path);
    if (!store) {
      xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, path.c_str());
      log_queued_errors(fn);
      return -1;
    }
    info->castore = store;
    info->current = mtime;
    SSL_CTX_set_verify(info->sslctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
  }
  return 0;
}

// The trust store for a new session (a new reference, or null without a CA file), reloading the
// CA file first when it changed on disk.
X509_STORE *session_store(sslinfo_t *info) {
  if (vbuf_length(&info->caname) == 0) return nullptr;
  MutexGuard guard(&info->lock);
  std::string path(vbuf_tostring(&info->caname));
  time_t mtime = file_mtime(path);
  if (mtime > info->current) {
    xlog(XLOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", "ssl_reload_cafile",
         path.c_str());
    X509_STORE *fresh = load_store(path);
    if (fresh) {
      X509_STORE_free(info->castore);
      info->castore = fresh;
      info->current = mtime;
    } else {
      xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", "ssl_reload_cafile",
           path.c_str());
      ERR_clear_error();
    }
  }
  if (info->castore) X509_STORE_up_ref(info->castore);
  return info->castore;
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// Name checks of an outgoing session: the host name (with SNI), or the numeric address given or
// that the descriptor is connected to. false when no name can be checked.
bool set_peer_identity(SSL *ssl, int fd, const char *host) {
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  unsigned char bin[sizeof(struct in6_addr)];
  if (host && *host) {
    if (inet_pton(AF_INET, host, bin) == 1 || inet_pton(AF_INET6, host, bin) == 1)
      return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    int rc = static_cast<int>(SSL_set_tlsext_host_name(ssl, host));
    if (rc != 1) {
      xlog(XLOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n", "ssl_new", host,
           rc);
      return false;
    }
    return SSL_set1_host(ssl, host) == 1;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  xinet_ntoa(reinterpret_cast<struct sockaddr *>(&ss), text, sizeof text);
  return text[0] && X509_VERIFY_PARAM_set1_ip_asc(param, text) == 1;
}

// The server side: up to 10 seconds of waiting for the client, asking stop once a second.
// Returns the last SSL_accept result, or 2 when no accept step ran.
int accept_session(SSL *ssl, int fd, io_stop_func_t stop, void *stoparg) {
  set_blocking(fd, false);
  int rc = 2;
  for (int i = 0; i < 10; i++) {
    int prc = io_poll(fd, 0, 1, 0);
    if (prc < 0) break;
    if (prc == 1) {
      // Run the handshake as far as the bytes at hand allow.
      for (;;) {
        rc = SSL_accept(ssl);
        if (rc == 1) return rc;
        int kind = SSL_get_error(ssl, rc);
        if (kind == SSL_ERROR_WANT_WRITE) {
          if (io_poll(fd, 1, 1, 0) == 1) continue;
          return rc;
        }
        if (kind != SSL_ERROR_WANT_READ) return rc;
        break;
      }
    }
    if (stop && stop(stoparg)) break;
  }
  return rc;
}

// The client side: the handshake runs on a non-blocking descriptor so that a server that never
// answers cannot hold the caller: at most kHandshakeSecs seconds, asking stop once a second.
int connect_session(SSL *ssl, int fd, io_stop_func_t stop, void *stoparg) {
  constexpr int kHandshakeSecs = 30;
  set_blocking(fd, false);
  int rc = -1;
  for (int waited = 0; waited < kHandshakeSecs;) {
    rc = SSL_connect(ssl);
    if (rc == 1) return rc;
    int kind = SSL_get_error(ssl, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return rc;
    int prc = io_poll(fd, kind == SSL_ERROR_WANT_WRITE, 1, 0);
    if (prc < 0) return rc;
    if (prc == 0) {
      waited++;
      if (stop && stop(stoparg)) return rc;
    }
  }
  xlog(XLOG_DEBUG, "%s: no answer from the server within %d seconds\n", "ssl_new", kHandshakeSecs);
  return rc;
}

// Each session carries its own lock (in the session's ex_data): a reader thread and a writer
// thread use one session at once, and the library allows only one call on a session at a time.
// The lock is held for single non-blocking library calls, never while waiting on the descriptor.
int session_lock_index() {
  static int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
        delete static_cast<std::mutex *>(ptr);
      });
  return index;
}

class SessionLock {
 public:
  explicit SessionLock(SSL *ssl)
      : mu_(static_cast<std::mutex *>(SSL_get_ex_data(ssl, session_lock_index()))) {
    if (mu_) mu_->lock();
  }
  ~SessionLock() {
    if (mu_) mu_->unlock();
  }
  SessionLock(const SessionLock &) = delete;
  SessionLock &operator=(const SessionLock &) = delete;

 private:
  std::mutex *mu_;
};

}  // namespace

void ssl_library_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

int ssl_version_by_name(const char *name) {
  if (!name) return 0;
  for (const VersionName &v : kVersionNames)
    if (strcmp(v.name, name) == 0) return v.number;
  return 0;
}

sslinfo_t *ssl_init(const vbuf_t *keyfile, const vbuf_t *password, const vbuf_t *cafile,
                    int min_proto) {
  xlog(XLOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", "ssl_init",
       vbuf_notnull(keyfile), min_proto);
  ssl_library_init();
  if (RAND_status() != 1) {
    xlog(XLOG_ERROR, "%s: Entropy is missing...\n", "ssl_init");
    return nullptr;
  }
  sslinfo_t *info = static_cast<sslinfo_t *>(log_calloc(1, sizeof(sslinfo_t), "ssl_init"));
  vbuf_init0(&info->caname);
  mutex_init(&info->lock);
  info->min_proto = min_proto;
  info->sslctx = SSL_CTX_new(TLS_method());
  if (!info->sslctx) {
    xlog(XLOG_DEBUG, "%s: SSL CTX failed\n", "ssl_init");
    log_queued_errors("ssl_init");
    sslinfo_free(info);
    return nullptr;
  }
  SSL_CTX_set_default_verify_paths(info->sslctx);
  if (min_proto > 0) {
    if (min_proto < 0x303)
      xlog(XLOG_WARNING, "%s: minimum protocol 0x%x is below TLS 1.2 and not safe\n", "ssl_init",
           min_proto);
    SSL_CTX_set_min_proto_version(info->sslctx, min_proto);
  }
  if (use_keyfile(info, keyfile, password, cafile) < 0) {
    sslinfo_free(info);
    return nullptr;
  }
  return info;
}

void sslinfo_free(sslinfo_t *info) {
  if (!info) return;
  vbuf_freeptr(&info->caname);
  X509_STORE_free(info->castore);
  SSL_CTX_free(info->sslctx);
  mutex_destroy(&info->lock);
  free(info);
}

void ssl_log_error(const char *function, SSL *ssl, int result) {
  int kind = ssl ? SSL_get_error(ssl, result) : SSL_ERROR_SSL;
  int err = errno;
  xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", function, result, kind);
  if (result == 0 && kind == SSL_ERROR_ZERO_RETURN) {
    xlog(XLOG_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n", function);
    return;
  }
  std::string head =
      std::string(function) + ": rc=" + std::to_string(kind) + " ret=" + std::to_string(result);
  if (err > 0) head += " errno=" + std::to_string(err);
  bool any = false;
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    net_log_repeated(XLOG_WARNING, head + " error=" + text);
    any = true;
  }
  if (result == 0 && kind == SSL_ERROR_SYSCALL)
    xlog(XLOG_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", function);
  else if (!any)
    net_log_repeated(XLOG_WARNING, head);
}

SSL *ssl_new(sslinfo_t *info, int fd, int is_outgoing, const char *host, vbuf_t *version,
             int *version_number, io_stop_func_t stop, void *stoparg) {
  xlog(XLOG_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", "ssl_new",
       static_cast<void *>(info), fd, host ? host : "");
  if (!info || !info->sslctx) {
    xlog(XLOG_DEBUG, "%s: null ctx gives null ssl\n", "ssl_new");
    return nullptr;
  }
  if (RAND_status() != 1) {
    xlog(XLOG_ERROR, "%s: Entropy is missing...\n", "ssl_new");
    return nullptr;
  }
  X509_STORE *store = session_store(info);
  SSL *ssl = SSL_new(info->sslctx);
  if (!ssl) {
    X509_STORE_free(store);
    ssl_log_error("ssl_new", nullptr, -1);
    return nullptr;
  }
  if (store) SSL_set1_verify_cert_store(ssl, store);
  X509_STORE_free(store);
  if (info->min_proto > 0) SSL_set_min_proto_version(ssl, info->min_proto);
  SSL_set_fd(ssl, fd);
  int rc;
  if (is_outgoing) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_cb);
    if (!set_peer_identity(ssl, fd, host)) {
      xlog(XLOG_WARNING, "%s: no peer name to verify for fd %d, refusing the session\n", "ssl_new",
           fd);
      SSL_free(ssl);
      return nullptr;
    }
    rc = connect_session(ssl, fd, stop, stoparg);
    xlog(XLOG_DEBUG2, "%s: SSL_connect returned %d\n", "ssl_new", rc);
  } else {
    rc = accept_session(ssl, fd, stop, stoparg);
    if (rc == 2) {  // the client never spoke
      SSL_free(ssl);
      return nullptr;
    }
  }
  if (rc != 1) {
    ssl_log_error("ssl_new", ssl, rc);
    SSL_free(ssl);
    return nullptr;
  }
  // The descriptor stays non-blocking in both directions: reads and writes wait with poll, so a
  // writer never blocks inside the library while holding the session's lock.
  std::mutex *lock = new std::mutex;
  if (SSL_set_ex_data(ssl, session_lock_index(), lock) != 1) delete lock;
  if (version_number) *version_number = SSL_version(ssl);
  if (version) {
    vbuf_init(version);
    vbuf_append(version, SSL_get_version(ssl));
    const char *cipher = SSL_get_cipher_name(ssl);
    if (cipher && *cipher) {
      vbuf_append(version, ": ");
      vbuf_append(version, cipher);
    }
    while (version->len > 0 && version->ptr[version->len - 1] == '\n')
      version->ptr[--version->len] = 0;
  }
  return ssl;
}

void ssl_destroy(SSL *ssl) {
  SSL_free(ssl);
}

// A read that ended the session: an orderly close, a close without close_notify, or a broken
// session; the connection is over (-2). REQUIRES: the session's lock held.
static int read_failed(SSL *ssl, int rc, int kind) {
  if (kind == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    xlog(XLOG_DEBUG2, "%s: peer closed without close_notify\n", "ssl_read");
  else if (kind != SSL_ERROR_ZERO_RETURN)
    ssl_log_error("ssl_read", ssl, rc);
  ERR_clear_error();
  return -2;
}

int ssl_read(SSL *ssl, void *buf, int size) {
  if (!ssl) return -2;
  int rc, kind;
  {
    SessionLock lock(ssl);
    ERR_clear_error();
    rc = SSL_read(ssl, buf, size);
    if (rc > 0) return rc;
    kind = SSL_get_error(ssl, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
      return read_failed(ssl, rc, kind);
  }
  if (kind == SSL_ERROR_WANT_WRITE) xpause(1);
  errno = EAGAIN;
  return -1;
}

int ssl_write(SSL *ssl, const void *buf, int size) {
  constexpr int kMaxIdlePolls = 12;  // 5-second polls without progress before giving up
  if (!ssl) return -1;
  int idle = 0;
  for (;;) {
    int rc, kind;
    {
      SessionLock lock(ssl);
      ERR_clear_error();
      rc = SSL_write(ssl, buf, size);
      if (rc > 0) return rc;
      kind = SSL_get_error(ssl, rc);
      if ((kind != SSL_ERROR_WANT_WRITE && kind != SSL_ERROR_WANT_READ) || idle >= kMaxIdlePolls) {
        ssl_log_error("ssl_write", ssl, rc);
        return rc;
      }
    }
    // Wait outside the lock, so that the reader goes on meanwhile.
    if (io_poll(SSL_get_fd(ssl), kind == SSL_ERROR_WANT_WRITE, 5, 0) == 0) idle++;
  }
}

int ssl_pending(SSL *ssl) {
  if (!ssl) return 0;
  SessionLock lock(ssl);
  return SSL_pending(ssl);
}

int ssl_get_peer_cert(SSL *ssl, vbuf_t *fingerprint) {
  if (!ssl) return 0;
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = X509_digest(cert, EVP_sha1(), md, &len);
  X509_free(cert);
  if (!ok) return 0;
  vbuf_init(fingerprint);
  for (unsigned int i = 0; i < len; i++) {
    vbuf_appendbyte(fingerprint, kHexDigits[md[i] >> 4]);
    vbuf_appendbyte(fingerprint, kHexDigits[md[i] & 15]);
  }
  return 1;
}
