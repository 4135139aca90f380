// Orphans: messages for which routing found no target, kept until they can be routed again or
// expire. The orphan list has one lock; orphans_foreach may leave it held for its caller.
#ifndef KIV_SERVICES_ORPHANS_H
#define KIV_SERVICES_ORPHANS_H

typedef struct qe_s QE;
typedef struct dynconf3_s dynconf3_t;

typedef void (*orphans_func_t)(QE *qe, void *arg);
typedef int (*orphans_match_t)(QE *qe, void *arg);

// Keep a message without route (saved in the message store first when save is set); beyond
// ORPHANSSIZE the oldest orphans end with status ORPHANED.
void orphan_add(QE *qe, int save);
// Remove and return the first orphan that match accepts; null when none.
QE *orphans_extract(orphans_match_t match, void *arg);
// Empty the orphan queue; with flush each orphan is saved to the message store first.
void orphans_flush(int flush);
// Lock the list, call func for every orphan in list order, and unlock only when do_unlock is set
// (else the caller calls orphans_unlock).
void orphans_foreach(orphans_func_t func, void *arg, int do_unlock);
void orphans_unlock(void);
// Route again every orphan whose hold time has passed.
void orphans_reroute(void);

// The orphan list's part of the daemon's refresh, expiry pass and shutdown: re-read ORPHANSSIZE
// and the hold settings; expire orphans (the first call acts, then every 11th); free the list.
void orphans_refresh(dynconf3_t *conf);
void orphans_expire(void);
void orphans_cleanup(void);

// Create the orphan list (start-up).
void orphans_init(void);

#endif  // KIV_SERVICES_ORPHANS_H
