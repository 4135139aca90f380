// SAT pool entries: the session that lends a pool address to the sender of one message, so that
// replies to that address find their way back to the real sender.
//
// A satentry_t is a heap record owned by the pool list that holds it; all texts are owned and empty
// when unknown. No lock inside: entries are guarded by their pool's lock.
#ifndef KIV_SERVICES_SATTYPE_H
#define KIV_SERVICES_SATTYPE_H

#include <time.h>

#include "base/vbuftype.h"

#define SAT_UUID_LEN 16

#define SATENTRY_FLAG_TC 0x2       // a copy is in the Tokyo Cabinet store
#define SATENTRY_FLAG_LEVELDB 0x4  // a copy is in the LevelDB store

typedef struct satentry_s {
  int flags;                // SATENTRY_FLAG_ bits
  int origmessage_charset;  // charcode of origmessage when it was kept
  time_t expire;            // end of the session
  vbuf_t sourceaddr;        // the real sender
  vbuf_t sat_sourceaddr;    // the pool address lent to it
  vbuf_t reference;         // the gateway's id of the original message
  vbuf_t username;          // the original message's USERNAME
  vbuf_t route;             // where replies are routed
  vbuf_t messageid;         // the original MESSAGEID
  vbuf_t references;        // the original REFERENCES
  vbuf_t origmessage;       // the original text in UTF-8
  vbuf_t sourcefullname;
  vbuf_t destfullname;
  vbuf_t subject;           // "Re: " and the original SUBJECT
  vbuf_t destaddr;          // the original destination address
  unsigned char *uuid;      // SAT_UUID_LEN bytes, owned; null until first stored
} satentry_t;

// A new zeroed entry with every text empty.
satentry_t *satentry_create(void);
// Free the texts, the UUID and the record; null ignored.
void satentry_free(satentry_t *entry);

#endif  // KIV_SERVICES_SATTYPE_H
