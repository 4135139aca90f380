// The option statistics that the daemon's entry dumps at exit.
#ifndef KIV_MESSAGE_ENTRY_STATS_H
#define KIV_MESSAGE_ENTRY_STATS_H

// Write the collected option statistics to the log.
void dumpstats(void);

#endif  // KIV_MESSAGE_ENTRY_STATS_H
