// The configuration module: module state, building a configuration object from the environment and
// the configuration files, and publishing the current object.
//
// Module state (created by dynconf3_init, freed by dynconf3_destroy):
//   conf_lock  guards the line reader and the parser context of the object being read (held
//              while a file is parsed);
//   env_lock   guards the saved environment lines (captured once at the first build);
//   current    the reference counter that publishes the current object; every change of it
//              advances the generation of the value cache (dynconf3_cache.cc).
// The keyword registry (confentries.cc) is written at init and destroy only.
#include <stdlib.h>
#include <string.h>

#include <new>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "config/configreader.h"
#include "config/dc3_grammar.h"
#include "config/confmask.h"
#include "config/dynconf3.h"
#include "config/dynconf3_int.h"

// The environment the daemon was started with (set by its entry). Programs that do not define it
// read the process environment.
extern char **environ;

char **kiv_envp = nullptr;  // none until the daemon's entry sets it from its own argument

namespace {

struct module_state {
  mutex_t conf_lock;
  mutex_t env_lock;
  refcounter_t *current = nullptr;
  bool env_captured = false;
  std::vector<std::string> env_lines;
  config_reader_t reader{};
};

module_state *state = nullptr;

void free_object(dynconf3_t *conf) {
  if (conf == nullptr) return;
  for (int type = 1; type < CONF_SECTION_COUNT; type++) {
    for (conf_section_t *section : conf->sections[type]) {
      dc3_section_destroy(section);
      free(section);
    }
  }
  dc3_section_destroy(&conf->general);
  vbuf_freeptr(&conf->current_section_name);
  delete conf;
}

void free_object_cb(void *conf) { free_object(static_cast<dynconf3_t *>(conf)); }

dynconf3_t *allocate_object() {
  dynconf3_t *conf = new (std::nothrow) dynconf3_t();
  if (conf == nullptr) return nullptr;
  dc3_section_init(&conf->general, conf, CONF_SECTION_GENERAL, slice_from_str("general"));
  conf->general.walk = static_cast<const conf_section_t **>(calloc(1, sizeof(void *)));
  if (conf->general.walk != nullptr) {
    conf->general.walk[0] = &conf->general;
    conf->general.walk_len = 1;
  }
  vbuf_init0(&conf->current_section_name);
  return conf;
}

void reset_context(dynconf3_t *conf) {
  conf->current_section = nullptr;
  conf->current_type = CONF_SECTION_GENERAL;
  vbuf_init(&conf->current_section_name);
}

// Section types whose names become parts of log file names ("connector.", "group.", "db.",
// "plugin.", "service.", "throttle." followed by the name).
bool names_a_file(int type) {
  return type == CONF_SECTION_CONNECTOR || type == CONF_SECTION_CONNECTORGROUP ||
         type == CONF_SECTION_DB || type == CONF_SECTION_PLUGIN ||
         type == CONF_SECTION_SERVICE || type == CONF_SECTION_THROTTLE;
}

bool known_type_word(std::string_view word) {
  for (int type = 1; type < CONF_SECTION_COUNT; type++)
    if (word == dc3_section_words[type]) return true;
  return false;
}

int start_section(dynconf3_t *conf, std::string_view type_word, std::string_view name) {
  static const char *const op = "dc3_start_section";
  std::string type_text(type_word), name_text(name);
  xlog(XLOG_DEBUG2, "%s: start section type `%s' named `%s'\n", op, type_text.c_str(),
       name_text.c_str());
  vbuf_set_slice(&conf->current_section_name,
                 slice_t{static_cast<uint32_t>(name.size()), name.data()});
  for (int type = 1; type < CONF_SECTION_COUNT; type++) {
    if (type_word != dc3_section_words[type]) continue;
    if (names_a_file(type) &&
        log_check_filename(name_text.c_str(), static_cast<int>(name_text.size())) != 0) {
      xlog(XLOG_ERROR, "%s: %s section name `%s' cannot be used as a file name\n", op,
           type_text.c_str(), name_text.c_str());
      return -1;
    }
    conf_section_t *section = dc3_section_get_or_create(
        conf, static_cast<conf_section_no_t>(type),
        slice_t{static_cast<uint32_t>(name.size()), name.data()});
    if (section == nullptr) return -1;
    conf->current_section = section;
    conf->current_type = static_cast<conf_section_no_t>(type);
    return 0;
  }
  return -1;
}

// One line of a configuration file (the reader has removed trailing white space).
int read_line(void *ctx, vbuf_t *line, int /*row*/) {
  dynconf3_t *conf = static_cast<dynconf3_t *>(ctx);
  std::string_view text(line->ptr, line->len);
  dc3_group g[DC3_LINE_GROUPS];
  int rc = dc3_match_line(text, g);
  std::string_view value;
  switch (rc) {
    case 2:
      xlog(XLOG_DEBUG2, "%s: end current section\n", "dc3_read_line");
      reset_context(conf);
      return 0;
    case 4:
      return start_section(conf, dc3_group_text(text, g[2]), dc3_group_text(text, g[3]));
    case 5:
    case 7:
      return dc3_add_value(conf, dc3_group_text(text, g[rc == 5 ? 4 : 6]), nullptr, 0);
    case 6:
    case 8:
      value = dc3_group_text(text, g[rc == 6 ? 5 : 7]);
      return dc3_add_value(conf, dc3_group_text(text, g[rc == 6 ? 4 : 6]), &value, 0);
    default:
      return 0;
  }
}

void capture_environment() {
  if (state->env_captured) return;
  state->env_captured = true;
  char **envp = kiv_envp;
  if (envp == nullptr) return;
  for (char **entry = envp; *entry != nullptr; entry++) {
    if (strncmp(*entry, "KIV", 3) == 0) state->env_lines.emplace_back(*entry);
  }
}

// Environment names cannot hold "-": "_DASH_" stands for it.
std::string undash(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    if (name.compare(at, 6, "_DASH_") == 0) {
      out += '-';
      at += 6;
    } else {
      out += name[at++];
    }
  }
  return out;
}

void load_env_entry(dynconf3_t *conf, const std::string &entry) {
  static const char *const op = "dc3_load_env_entry";
  std::string_view text(entry);
  dc3_group g[DC3_ENV_GROUPS];
  int rc = dc3_match_env(text, g);
  if (rc == DC3_NOMATCH) return;
  std::string_view value;
  if (rc == 6) {
    std::string_view type_word = dc3_group_text(text, g[2]);
    std::string section_name = undash(dc3_group_text(text, g[3]));
    if (!known_type_word(type_word)) return;  // dropped without a message
    if (start_section(conf, type_word, section_name) != 0) return;
    value = dc3_group_text(text, g[5]);
    dc3_add_value(conf, dc3_group_text(text, g[4]), &value, 1);
    return;
  }
  if (rc == 9) {
    reset_context(conf);
    value = dc3_group_text(text, g[8]);
    dc3_add_value(conf, dc3_group_text(text, g[7]), &value, 1);
    return;
  }
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_secrets(slice_t{static_cast<uint32_t>(entry.size()), entry.data()}, &shown);
  xlog(XLOG_INFO, "%s: match returned unexpected value %d for env: `%s'\n", op, rc,
       vbuf_tostring(&shown));
  vbuf_freeptr(&shown);
}

void load_environment(dynconf3_t *conf) {
  MutexGuard guard(&state->env_lock);
  capture_environment();
  for (const std::string &entry : state->env_lines) load_env_entry(conf, entry);
}

int parse_locked(dynconf3_t *conf, slice_t filename, int missing_ok) {
  config_reader_t reader = state->reader;
  if (missing_ok) reader.flags |= CONFIG_READER_MISSING_OK;
  else reader.flags &= ~CONFIG_READER_MISSING_OK;
  return config_reader_read(&reader, filename, conf);
}

int verify_mandatory_options(const dynconf3_t *conf) {
  int result = 0;
  for (int type = 1; type < CONF_SECTION_COUNT; type++) {
    const auto &ids = dc3_section_ids(static_cast<conf_section_no_t>(type));
    for (const conf_section_t *section : conf->sections[type]) {
      for (conf_name_t id : ids) {
        const conf_entry_t *entry = dynconf3_get_entry(id);
        if (entry == nullptr || entry->importance != CONF_MANDATORY) continue;
        if (dc3_first_value(section, id) != nullptr) continue;
        xlog(XLOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n",
             "dynconf3_verify_mandatory_options", vbuf_tostring(&section->name),
             vbuf_tostring(&entry->name));
        result = -1;
      }
    }
  }
  return result;
}

// Walks are rebuilt whenever more sections may have arrived.
void resolve_walks(dynconf3_t *conf) {
  for (conf_section_t *section : conf->sections[CONF_SECTION_CONNECTOR]) {
    free(section->walk);
    section->walk = nullptr;
    section->walk_len = 0;
  }
  dc3_resolve_inheritance(conf);
}

}  // namespace

refcounter_t *dc3_current_counter(void) { return state != nullptr ? state->current : nullptr; }

void dynconf3_init(void) {
  if (state != nullptr) return;
  state = new module_state();
  mutex_init(&state->conf_lock);
  mutex_init(&state->env_lock);
  state->current = refcounter_create(nullptr, nullptr);
  config_reader_init_with_row(&state->reader, read_line, CONFIG_READER_KEEP_HASH);
  MutexGuard guard(&state->conf_lock);
  dc3_init_tables();
  dc3_cache_invalidate();
}

void dynconf3_destroy(void) {
  if (state == nullptr) return;
  {
    MutexGuard guard(&state->conf_lock);
    refcounter_free(state->current);
    state->current = nullptr;
    dc3_free_tables();
    dc3_cache_invalidate();
  }
  mutex_destroy(&state->conf_lock);
  {
    MutexGuard guard(&state->env_lock);
    state->env_lines.clear();
  }
  mutex_destroy(&state->env_lock);
  delete state;
  state = nullptr;
}

dynconf3_t *dynconf3_new(void) {
  if (state == nullptr) return nullptr;
  dynconf3_t *conf = allocate_object();
  if (conf == nullptr) return nullptr;
  load_environment(conf);
  reset_context(conf);
  int result;
  {
    MutexGuard guard(&state->conf_lock);
    result = parse_locked(conf, slice_from_str("server.cfg"), 0);
  }
  int mandatory = verify_mandatory_options(conf);
  if (result != 0 || mandatory != 0) {
    free_object(conf);
    return nullptr;
  }
  resolve_walks(conf);
  return conf;
}

int dynconf3_parsefile(dynconf3_t *conf, slice_t filename, int missing_ok) {
  if (state == nullptr || conf == nullptr) return -1;
  int result;
  {
    MutexGuard guard(&state->conf_lock);
    result = parse_locked(conf, filename, missing_ok);
  }
  resolve_walks(conf);
  dc3_cache_invalidate();  // the file may have set general values of a current object
  return result;
}

void dynconf3_use(dynconf3_t *conf) {
  if (state == nullptr) return;
  if (conf != nullptr) {
    conf->activated_at = xgetsecs2("dynconf3_use");
  }
  MutexGuard guard(&state->conf_lock);
  refcounter_set(state->current, conf, free_object_cb);
  dc3_cache_invalidate();  // after publishing: a filler that sees it finds this object or newer
}

void dynconf3_discard(dynconf3_t *conf) { free_object(conf); }

time_t dynconf3_activated_at(void) {
  if (state == nullptr) return 0;
  dynconf3_t *conf = nullptr;
  refobj_t *ref = refcounter_get(state->current, reinterpret_cast<void **>(&conf));
  time_t at = ref != nullptr ? conf->activated_at : 0;
  refobj_release(ref);
  return at;
}
