/*
 * ubf.h - the UBF field buffer and VIEW records of the Orvane middleware:
 * field tables, buffer operations, conversions, boolean expressions, the
 * text form, and the VIEW API.
 */
#ifndef UBF_H
#define UBF_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ----------------------------------------------------------- */
typedef int BFLDID;  /* compiled field id: type << 25 | number */
typedef int BFLDOCC; /* occurrence index */
typedef int BFLDLEN; /* data length */
typedef char UBFH;   /* a UBF buffer */

#define BBADFLDID     0
#define BFIRSTFLDID   0
#define BFLD_SHIFT    25
#define BFLD_NUM_MASK 0x1ffffff /* field number bits */
#define BFLD_MAXNUM   0x1ffffff
#define BMAXNESTING   64 /* levels of embedded UBF below a buffer that it may hold */

/* field types */
#define BFLD_MIN    0
#define BFLD_SHORT  0
#define BFLD_LONG   1
#define BFLD_CHAR   2
#define BFLD_FLOAT  3
#define BFLD_DOUBLE 4
#define BFLD_STRING 5
#define BFLD_CARRAY 6
#define BFLD_INT    7 /* reserved: not a storable field type */
#define BFLD_RFU0   8 /* reserved */
#define BFLD_PTR    9
#define BFLD_UBF    10
#define BFLD_VIEW   11
#define BFLD_MAX    11

/* error numbers */
#define BMINVAL   0
#define BERFU0    1
#define BALIGNERR 2
#define BNOTFLD   3
#define BNOSPACE  4
#define BNOTPRES  5
#define BBADFLD   6
#define BTYPERR   7
#define BEUNIX    8
#define BBADNAME  9
#define BMALLOC   10
#define BSYNTAX   11
#define BFTOPEN   12
#define BFTSYNTAX 13
#define BEINVAL   14
#define BERFU1    15
#define BBADTBL   16
#define BBADVIEW  17
#define BVFSYNTAX 18
#define BVFOPEN   19
#define BBADACM   20
#define BNOCNAME  21
#define BEBADOP   22
#define BMAXVAL   22

/* per-thread UBF error number */
int *_Bget_Berror_addr(void);
#define Berror (*_Bget_Berror_addr())
char *Bstrerror(int err);

#define NAMESIZE       30 /* longest field or view field name */
#define BVIEW_NAME_LEN 33 /* longest view name */

/* value of a BFLD_VIEW field */
typedef struct
{
    unsigned int vflags;
    char vname[BVIEW_NAME_LEN + 1];
    char *data;
} BVIEWFLD;

/* position cache of Baddfast/CBaddfast (adding in ascending id order is O(1)) */
typedef struct
{
    void *last_checked;   /* position in the buffer after the last fast add */
    BFLDID last_Baddfast; /* field id of the last fast add */
} Bfld_loc_info_t;

/* iteration state of Bnext/Bnext2; zero it before the first call */
typedef struct
{
    UBFH *p_ub;      /* buffer being iterated */
    long offset;     /* offset of the next field record */
    BFLDID cur_fld;  /* field of the last occurrence returned */
    BFLDOCC cur_occ; /* occurrence of the last returned */
    long size;       /* buffer size at the start */
    BVIEWFLD vf;     /* view field returned by Bnext2 with no copy buffer */
} Bnext_state_t;

/* iteration state of Bvnext */
typedef struct
{
    void *v; /* view definition */
    int fld; /* index of the next field */
} Bvnext_state_t;

/* ---- field tables ------------------------------------------------------------ */
BFLDID Bfldid(char *fldnm);  /* BBADFLDID and Berror on failure */
char *Bfname(BFLDID bfldid); /* null and Berror on failure */
int Bfldtype(BFLDID bfldid);
BFLDOCC Bfldno(BFLDID bfldid);
BFLDID Bmkfldid(int fldtype, BFLDID bfldid);
char *Btype(BFLDID bfldid); /* type name: "short", "long", ... */

/* ---- buffer operations --------------------------------------------------------- */
int Binit(UBFH *p_ub, BFLDLEN len);
long Bsizeof(UBFH *p_ub);
long Bused(UBFH *p_ub);
long Bunused(UBFH *p_ub);
int Bisubf(UBFH *p_ub); /* 1 when a valid UBF header is found */
long Bneeded(BFLDOCC nrfields, BFLDLEN totsize);

int Badd(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len);
int CBadd(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len, int usrtype);
int Baddfast(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len, Bfld_loc_info_t *next_fld);
int CBaddfast(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len, int usrtype, Bfld_loc_info_t *next_fld);
int Bget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len);
int CBget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype);
char *Bfind(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, BFLDLEN *p_len);
int Bchg(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN len);
int CBchg(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN len, int usrtype);
int Bdel(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ);
int Bpres(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ);
BFLDOCC Boccur(UBFH *p_ub, BFLDID bfldid);
int Bnext(UBFH *p_ub, BFLDID *bfldid, BFLDOCC *occ, char *buf, BFLDLEN *len);
int Bnext2(Bnext_state_t *bnext_state, UBFH *p_ub, BFLDID *bfldid, BFLDOCC *occ, char *buf, BFLDLEN *len, char **d_ptr);
int Bcpy(UBFH *p_ub_dst, UBFH *p_ub_src);
/* 0 when both buffers hold the same fields and values */
int Bcmp(UBFH *p_ubf1, UBFH *p_ubf2);

/*
 * Pointer fields hold typed buffers owned by the UBF. The buffer library
 * does not know typed buffers itself: the layer above registers how to free
 * and how to duplicate one (both may be null: then pointers are borrowed).
 */
typedef void (*Bptr_free_f)(char *ptr);
typedef char *(*Bptr_dup_f)(char *ptr);
void Bptr_ops_set(Bptr_free_f free_f, Bptr_dup_f dup_f);

/* ---- boolean expressions ------------------------------------------------------ */
char *Bboolco(char *expr);
int Bboolev(UBFH *p_ub, char *tree);
double Bfloatev(UBFH *p_ub, char *tree);
void Bboolpr(char *tree, FILE *outf);
void Btreefree(char *tree);

/* ---- text form -------------------------------------------------------------------- */
int Bfprint(UBFH *p_ub, FILE *outf);
int Bprint(UBFH *p_ub);
int Bextread(UBFH *p_ub, FILE *inf);

/* ---- VIEW ----------------------------------------------------------------------------- */
/* cname receives the field name: room for NAMESIZE + 1 bytes */
int Bvnext(Bvnext_state_t *state, char *view, char *cname, int *fldtype, BFLDOCC *maxocc, long *dim_size);
BFLDOCC Bvoccur(char *cstruct, char *view, char *cname, BFLDOCC *maxocc, BFLDOCC *realocc, long *dim_size,
                int *fldtype);
int CBvget(char *cstruct, char *view, char *cname, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype, long flags);
int CBvchg(char *cstruct, char *view, char *cname, BFLDOCC occ, char *buf, BFLDLEN len, int usrtype);
int Bvsinit(char *cstruct, char *view);
int Bvselinit(char *cstruct, char *cname, char *view);
long Bvsizeof(char *view); /* record size, -1 and BBADVIEW when unknown */

#ifdef __cplusplus
}
#endif

#endif /* UBF_H */
