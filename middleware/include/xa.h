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

/* flags and return codes of the entries */
#define TMNOFLAGS  0x00000000L
#define TMJOIN     0x00200000L
#define TMSUCCESS  0x04000000L
#define TMFAIL     0x20000000L
#define TMONEPHASE 0x40000000L
#define XA_RDONLY  3
#define XA_OK      0
#define XAER_RMERR (-3)
#define XAER_NOTA  (-4)
#define XAER_PROTO (-6)

/* the active switch of this process, null when none is configured */
struct xa_switch_t *orv_xa_sw_get(void);
/* the native connection of the active switch's resource manager, null when it has none */
void *tpgetconn(void);

#ifdef __cplusplus
}
#endif

#endif /* XA_H */
