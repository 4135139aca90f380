// The two older on-disk forms of delivery-report records, read once at start and converted into
// the backend: the list file `dlrs.dat` in the product directory, and one text file per record in
// the spool tree. Also the import that loads the backend and converts the noted files.
//
// The spool-tree walk notes per-record files (dlr_load) on `dlr_load_list` under `dlr_load_lock`;
// the conversion runs on the main thread at start, before any connector thread.
#ifndef KIV_SERVICES_DLR_FILES_H
#define KIV_SERVICES_DLR_FILES_H

#include "base/vbuftype.h"
#include "services/dlrtype.h"
#include "services/spoolfiles.h"

// One old per-record file noted for conversion.
typedef struct dlr_fileinfo_s {
  dirinfo_t *dir;  // its spool-tree node; not owned
  char *path;      // owned
} dlr_fileinfo_t;

dlr_fileinfo_t *dlr_fileinfo_create(const char *path, dirinfo_t *dir);
void dlr_fileinfo_free(dlr_fileinfo_t *info);

// ---- dlrs.dat ----

// Empties out and writes the path of dlrs.dat (the product directory, "/", "dlrs.dat").
void dlr_getfilename(vbuf_t *out);
// Read dlrs.dat when it exists, dlr_save every complete record, then delete the file; a file
// of another form is refused (logged) and renamed to dlrs.dat.bad, so nothing is lost unread.
void dlrs_load(void);
// The reader behind dlrs_load on an open text: every complete record goes to save (which owns it
// then). 0 when the form was accepted, -1 when it was refused.
typedef int (*dlr_save_t)(dlr_t *dlr);
int dlrs_read(const char *text, size_t len, const char *path, dlr_save_t save);

// ---- per-record files ----

// One line "name: value": 0 when the line's name is name (then the value is stored), else -1. A
// number is the first run of digits in the value; a value without digits leaves dest as it was.
int dlr_parseint(const char *line, const char *name, long *dest);
int dlr_parsestring_vbuf(const char *line, const char *name, vbuf_t *dest);
// A record from the text of a per-record file at path (the id is the base name after an optional
// "dlr-", up to the first "."); the record remembers path. Never null.
dlr_t *dlr_parse_file(const char *text, size_t len, const char *path);
// Read the noted file and dlr_save its record: the record, or null when the file cannot be
// opened or its record was refused.
dlr_t *dlr_do_load(dlr_fileinfo_t *info);
// Delete the record's old file through its spool-tree node; null ignored.
void dlr_unlink(dlr_t *dlr);
// Convert every noted file: read, store (saved whatever PERSISTDLRS says when convert is set),
// then delete the file once its record is stored. Returns the number converted.
int dlr_import_files(int convert);

// PERSISTDLRS as dlr_save sees it: 0 or 1 replaces the setting, -1 restores it.
void dlr_set_persist_override(int persist);

#endif  // KIV_SERVICES_DLR_FILES_H
