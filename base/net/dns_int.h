// Internals shared by the files of the mail-domain module.
#ifndef KIV_BASE_DNS_INT_H
#define KIV_BASE_DNS_INT_H

#include <sys/socket.h>
#include <time.h>

#include <stdint.h>
#include <string>
#include <vector>

// One mail host of a domain (an item of domaininfo_t.records).
struct MxRecord {
  int prio = 0;             // MX preference
  uint32_t rnd = 0;         // random tie-break among equal preferences
  time_t valid_until = -1;  // wall-clock second of expiry; -1 expires at the next lookup
  std::string name;         // the mail host
  std::string cname;        // alias found for it
  std::vector<struct sockaddr_storage> addrs;  // in answer order, AAAA before A
};

// The records list's free function.
void mx_record_free(void *item);

#endif  // KIV_BASE_DNS_INT_H
