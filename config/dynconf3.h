// dynconf3: the configuration of the daemon: server.cfg, the files it includes and the KIV_
// environment overrides, parsed into one immutable configuration object, and the typed getters.
//
// A configuration object (dynconf3_t) holds the general options and named sections of eight types.
// Every value was converted and checked against its keyword's registered type while the object was
// built, and INHERIT chains of connector sections were resolved then too: an object that exists is
// valid and never changes afterwards, so any number of threads read it without a lock.
//
// Exactly one object is current at any time (none before the first dynconf3_use). It is published
// through a reference counter: the getters called without an object take a reference on the
// current version, copy the value out and release it, so a reload never frees an object under a
// reader. Section pointers, value texts and URL objects taken without a reference of their own live
// as long as their configuration object.
//
// Each getter takes the caller's default; the defaults live with the modules that read a setting.
// Locks: the configuration lock serialises parsing (the module's one line reader and the keyword
// maps' parser context); the environment lock guards the saved environment lines.
#ifndef KIV_CONFIG_DYNCONF3_H
#define KIV_CONFIG_DYNCONF3_H

#include <stdint.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "config/confname.h"

// ---- records ----

// One registered keyword.
typedef struct conf_entry_s {
  conf_type_t type;
  conf_importance_t importance;
  vbuf_t name;  // the keyword text
} conf_entry_t;

#define CONF_VALUE_FROM_ENV 1  // conf_value_t.flags: the value came from the environment

// One value of a keyword. Fields the keyword's type does not use stay zero or empty.
typedef struct conf_value_s {
  int flags;
  int64_t long_value;       // integer-like, boolean and enumerated types
  double float_value;       // FLOAT
  vbuf_t string_value;      // text-like, path, address and FLOAT types
  refcounter_t *url_value;  // ADDRESS: the parsed url_t, freed with the value
} conf_value_t;

typedef struct dynconf3_s dynconf3_t;

#define CONF_SECTION_INHERIT_LOOP 1u  // conf_section_t.flags: an INHERIT loop through it was reported

// One named section.
typedef struct conf_section_s {
  uint32_t flags;
  dynconf3_t *conf;               // the owning configuration
  conf_section_no_t section_no;
  pbuf_t values;                  // indexed by keyword id; each set slot is a pbuf_t of conf_value_t
  vbuf_t name;                    // the section name
  // The INHERIT walk resolved at build time: this section, its parent, that one's parent ...;
  // walk_len entries (1 for a section without a parent).
  const struct conf_section_s **walk;
  int walk_len;
} conf_section_t;

// ---- module and objects ----

// The environment the daemon's entry received; scanned once for the KIV overrides. Null: none.
// Set on the main thread before the first configuration is built.
extern char **kiv_envp;

// Module start: locks, registry, patterns, reader. Once, before any other operation.
void dynconf3_init(void);
// Module end: frees the registry, the current object and the saved environment.
void dynconf3_destroy(void);

// Build a complete configuration from the environment and server.cfg (relative to KIVDIR).
// Returns null when anything failed (the reasons are logged).
dynconf3_t *dynconf3_new(void);
// Parse one more file into an object that is being built. A relative path is taken from KIVDIR.
// Returns 0, the failing line's result, or -1 for a missing file (0 when missing_ok is set).
int dynconf3_parsefile(dynconf3_t *conf, slice_t filename, int missing_ok);
// Make conf current (none is accepted) and set its activation time; the previous object is freed
// once its last reader has released it.
void dynconf3_use(dynconf3_t *conf);
// Free an object that never became current. Accepts none.
void dynconf3_discard(dynconf3_t *conf);
// Activation time of the current object; 0 when there is none.
time_t dynconf3_activated_at(void);

// The registered text of a keyword id; null for an id without an entry.
const char *dynconf3_get_keyname(conf_name_t name);
// The registered entry of a keyword id; null for an id without an entry.
const conf_entry_t *dynconf3_get_entry(conf_name_t name);
// Register one keyword (the registry fills itself at dynconf3_init).
void dc3_add_entry(conf_section_no_t section_no, const char *keyword, conf_name_t name,
                   conf_type_t type, conf_importance_t importance);

// ---- general options: the first value of a keyword ----
// With an object: that object. With none: the current object; the default when none is current.

long dynconf3_get_long_value(const dynconf3_t *conf, conf_name_t name, long defval);
double dynconf3_get_float_value(const dynconf3_t *conf, conf_name_t name, double defval);
// Empties out, then appends the first value's text. With none for the object, out stays empty.
void dynconf3_get_vbuf(const dynconf3_t *conf, conf_name_t name, vbuf_t *out);
// The current object's text into out (emptied first); 1 when the keyword was set, else 0.
int dynconf3_get_current_vbuf(conf_name_t name, vbuf_t *out);
// The first value's URL without a new reference; null with none for the object or when unset.
refcounter_t *dynconf3_get_url_value(const dynconf3_t *conf, conf_name_t name);
// Every value in order: wanted CONF_TYPE_ADDRESS appends new url_t objects, CONF_TYPE_STRING new
// vbuf_t copies of the texts, any other type nothing. The caller owns what was appended.
void dynconf3_append_pbuf(const dynconf3_t *conf, conf_name_t name, conf_type_t wanted,
                          pbuf_t *dest);

// ---- section values (the section belongs to a live object; none answers as unset) ----
// "With inheritance": the section, then its INHERIT parent, and so on; the first that holds the
// keyword itself answers.

long dynconf3_section_get_long_value_without_inheritance(const conf_section_t *section,
                                                         conf_name_t name, long defval);
// found (may be null) is 1 when a value was found, else 0.
long dynconf3_section_get_long_value_or_empty(const conf_section_t *section, conf_name_t name,
                                              long defval, int *found);
long dynconf3_section_get_long_value(const conf_section_t *section, conf_name_t name, long defval);
double dynconf3_section_get_float_value(const conf_section_t *section, conf_name_t name,
                                        double defval);
// Empties out, then appends the first value's text; found is 1 also for an empty text.
void dynconf3_section_get_string_value_or_empty(const conf_section_t *section, conf_name_t name,
                                                vbuf_t *out, int *found);
void dynconf3_section_get_vbuf(const conf_section_t *section, conf_name_t name, vbuf_t *out);
// As dynconf3_section_get_vbuf; an empty result takes defval's text.
void dynconf3_section_get_string_value_or(const conf_section_t *section, conf_name_t name,
                                          const vbuf_t *defval, vbuf_t *out);
// The first value's text without a copy (valid while the object lives); null when unset.
const vbuf_t *dynconf3_section_get_string_ref(const conf_section_t *section, conf_name_t name);
refcounter_t *dynconf3_section_get_url_value(const conf_section_t *section, conf_name_t name);
// The whole chain: the farthest ancestor's values first, the section's own values last.
void dynconf3_section_append_pbuf(const conf_section_t *section, conf_name_t name,
                                  conf_type_t wanted, pbuf_t *dest);
// The section's name ("general" for the general pseudo-section).
slice_t dynconf3_section_name(const conf_section_t *section);

// ---- lookup and walks ----

conf_section_t *dynconf3_find_section(const dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name);
// The same; kept for callers written against a locked variant (objects need no lock).
conf_section_t *dynconf3_find_section_locked(const dynconf3_t *conf, conf_section_no_t section_no,
                                             const char *name);
// Number of sections of a type (0 for type 0 or none).
int dynconf3_section_count(const dynconf3_t *conf, conf_section_no_t section_no);

typedef void (*dynconf3_func_foreach_section_t)(slice_t name, conf_section_t *section, void *arg);

// Argument handed by dynconf3_foreach_section_type.
typedef struct dynconf3_foreach_section_type_s {
  conf_section_no_t section_no;
  void *arg;
} dynconf3_foreach_section_type_t;

// Types 1 to 8: every section of the type in the order its name first occurred (environment first,
// then the files in reading order). Type 0: once, named "general", with a pseudo-section holding the
// general options.
void dynconf3_foreach_section(const dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_func_foreach_section_t func, void *arg);
// Types 0 to 8 of the current object; the callback's argument is a dynconf3_foreach_section_type_t.
void dynconf3_foreach_section_type(dynconf3_func_foreach_section_t func, void *arg);

// Handed with each value by dynconf3_section_foreach_value.
typedef struct conf_value_info_s {
  conf_name_t name;
  const conf_entry_t *entry;
  void *arg;
} conf_value_info_t;

typedef void (*dynconf3_func_foreach_value_t)(const conf_value_t *value,
                                              const conf_value_info_t *info);

// For every keyword id from low to high with values in the section itself, each value in order.
void dynconf3_section_foreach_value(const conf_section_t *section,
                                    dynconf3_func_foreach_value_t func, void *arg);

// ---- value units: "<n>[unit][:<m>]" as used by rotation, time-span, flood and pause settings ----

// values[0] and values[1] are cleared, then filled; *count is 1 or 2, *unit the unit letter or 0.
// Returns 0, or -1 with a warning that marks the offending character (count and unit untouched).
int dynconf_parse_rotate_values(const char *keyword, const vbuf_t *value, int64_t values[2],
                                int *count, char *unit);
// A key value (the NON_ZERO_INTEGER type, SHMKEY): the whole text, blanks around it aside, is a
// decimal number of 32 bits (signed or unsigned) or "0x"/"0X" and one to eight hexadecimal digits.
// 0 with the value in *out (which may be 0: the caller decides), -1 for any other text.
int dynconf_parse_key(const char *text, size_t len, int64_t *out);
// Seconds per unit: none or s 1, m 60, h 3600, d 86400, w 604800 (case-insensitive).
int dynconf_time_unit(int unit);
// Bytes per unit: none 1, k 1024, m 1048576, g 1073741824 (case-insensitive).
int64_t dynconf_size_unit(int unit);

#endif  // KIV_CONFIG_DYNCONF3_H
