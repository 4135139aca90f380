// WSP encoding: the tables of well-known header names, content types and parameters used to
// encode WAP push and MMS headers.
#ifndef KIV_MMS_WSP_H
#define KIV_MMS_WSP_H

// Free the encoding tables (shutdown).
void wsp_shutdown(void);

// Build the encoding tables (start-up, after the XML parser is initialised).
void wsp_init(void);

#endif  // KIV_MMS_WSP_H
