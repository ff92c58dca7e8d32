/*
 * xa.h - the X/Open XA interface between the transaction manager and
 * resource managers: transaction identifiers and the switch record.
 */
#ifndef XA_H
#define XA_H

#ifdef __cplusplus
extern "C" {
#endif

#define XIDDATASIZE  128
#define MAXGTRIDSIZE 64
#define MAXBQUALSIZE 64

struct xid_t
{
    long formatID; /* -1 means the XID is null */
    long gtrid_length;
    long bqual_length;
    char data[XIDDATASIZE];
};
typedef struct xid_t XID;

#define RMNAMESZ 32

struct xa_switch_t
{
    char name[RMNAMESZ];
    long flags;
    long version;
    int (*xa_open_entry)(char *, int, long);
    int (*xa_close_entry)(char *, int, long);
    int (*xa_start_entry)(XID *, int, long);
    int (*xa_end_entry)(XID *, int, long);
    int (*xa_rollback_entry)(XID *, int, long);
    int (*xa_prepare_entry)(XID *, int, long);
    int (*xa_commit_entry)(XID *, int, long);
    int (*xa_recover_entry)(XID *, long, int, long);
    int (*xa_forget_entry)(XID *, int, long);
    int (*xa_complete_entry)(int *, int *, int, long);
};

/* the active switch of this process, null when none is configured */
struct xa_switch_t *orv_xa_sw_get(void);

#ifdef __cplusplus
}
#endif

#endif /* XA_H */
