// The XML maintenance modes (--exportxml, --importxml) as one call for the run sequence until it
// brings the stores up itself.
#ifndef KIV_DAEMON_XMLMODE_H
#define KIV_DAEMON_XMLMODE_H

typedef struct dynconf3_s dynconf3_t;

// Export (import 0) or import (import 1) kiv.xml with the message store and, for the import, the
// connectors brought up from conf, and everything closed again afterwards. Takes conf over (it is
// made current). 0 on success, 1 on any failure (the exit status).
int xml_mode_run(dynconf3_t *conf, int import);

#endif  // KIV_DAEMON_XMLMODE_H
