// tplog_buf.cpp - the logging calls that need typed buffers: printing a UBF
// buffer to the user log, and request log files whose name travels in the
// buffer's OV_NREQLOGFILE field or comes from a file-name service.
#include <atmi.h>
#include <orvstd.h>
#include <ubf.h>
#include <orv/atmi/tperror.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char k_reqfile_field[] = "OV_NREQLOGFILE";

BFLDID reqfile_fldid() { return Bfldid(const_cast<char *>(k_reqfile_field)); }

bool is_ubf(char *buf)
{
    char type[16] = {0};
    return buf && tptypes(buf, type, nullptr) >= 0 && strcmp(type, "UBF") == 0;
}

// the name stored in the buffer; TPENOENT when it has none, TPEINVAL when it is no UBF buffer
int read_reqfile(char *buf, std::string &name, const char *caller)
{
    if (!is_ubf(buf))
    {
        orv_tpset_error(TPEINVAL, "%s: not a UBF buffer", caller);
        return -1;
    }
    BFLDLEN len = 0;
    char *val = Bfind(reinterpret_cast<UBFH *>(buf), reqfile_fldid(), 0, &len);
    if (!val)
    {
        int e = Berror;
        orv_tpset_error(e == BNOTPRES ? TPENOENT : TPEINVAL, "%s: %s: %s", caller, k_reqfile_field, Bstrerror(e));
        return -1;
    }
    name.assign(val, strnlen(val, size_t(len)));
    return 0;
}

// store name in the UBF buffer *data, growing it when it is full
int store_reqfile(char **data, const char *name)
{
    BFLDLEN len = BFLDLEN(strlen(name) + 1);
    for (;;)
    {
        if (Bchg(reinterpret_cast<UBFH *>(*data), reqfile_fldid(), 0, const_cast<char *>(name), len) == 0)
            return 0;
        if (Berror != BNOSPACE)
        {
            orv_tpset_error(TPEINVAL, "tplogsetreqfile: cannot store %s: %s", k_reqfile_field, Bstrerror(Berror));
            return -1;
        }
        long size = Bsizeof(reinterpret_cast<UBFH *>(*data));
        char *grown = tprealloc(*data, size + len + 256);
        if (!grown)
            return -1;  // tprealloc said why
        *data = grown;
    }
}

int set_direct(const std::string &name)
{
    if (tplogsetreqfile_direct(name.c_str()) != 0)
    {
        orv_tpset_error(TPESYSTEM, "tplogsetreqfile: request log file [%s]: %s", name.c_str(), Nstrerror(Nerror));
        return -1;
    }
    return 0;
}

// call the file-name service with the buffer (or an empty UBF buffer) and use
// the name from its reply; the caller's buffer becomes the reply only on success
int name_from_service(char **data, char *filesvc)
{
    char *request = data ? *data : nullptr;
    char *own = nullptr;
    if (!request)
    {
        own = request = tpalloc(const_cast<char *>("UBF"), nullptr, 1024);
        if (!request)
            return -1;
    }
    char *reply = tpalloc(const_cast<char *>("UBF"), nullptr, 1024);
    if (!reply)
    {
        tpfree(own);
        return -1;
    }
    long rlen = 0;
    int ret = tpcall(filesvc, request, 0, &reply, &rlen, 0);
    tpfree(own);
    if (ret == -1)
    {
        orv::atmi::KeepTpError keep;
        tpfree(reply);  // what a failed service changed is not handed back
        return -1;
    }
    std::string name;
    if (read_reqfile(reply, name, "tplogsetreqfile") != 0 || set_direct(name) != 0)
    {
        orv::atmi::KeepTpError keep;
        tpfree(reply);
        return -1;
    }
    if (data && *data)
    {
        tpfree(*data);
        *data = reply;
    }
    else
    {
        tpfree(reply);
    }
    return 0;
}

}  // namespace

extern "C" void tplogprintubf(int lev, char *title, UBFH *p_ub)
{
    orv_debug_t *d = orv_dbg_effective(&G_tp_debug);
    if (d->level <= 0 || lev > d->level)
        return;
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    if (!mem)
    {
        ORV_LOG(G_orv_debug, log_error, "tplogprintubf: no memory for the printout");
        return;
    }
    // only a UBF buffer is read as one: another type could be shorter than a UBF header
    bool ubf = is_ubf(reinterpret_cast<char *>(p_ub));
    int ret = ubf ? Bfprint(p_ub, mem) : -1;
    fclose(mem);
    std::string fields = text ? std::string(text, size) : std::string();
    while (!fields.empty() && fields.back() == '\n')
        fields.pop_back();
    if (ret == -1)
        __orv_debug__(d, lev, __FILE__, __LINE__, __func__, "%s: cannot print the buffer: %s", title ? title : "",
                      ubf ? Bstrerror(Berror) : "not a UBF buffer");
    else
        // title and fields in one piece, so no other line lands between them
        __orv_debug__(d, lev, __FILE__, __LINE__, __func__, "%s\n%s", title ? title : "", fields.c_str());
    free(text);
}

extern "C" int tplogsetreqfile(char **data, char *filename, char *filesvc)
{
    char *buf = data ? *data : nullptr;
    if (buf && !is_ubf(buf))
    {
        orv_tpset_error(TPEINVAL, "tplogsetreqfile: the buffer is not a UBF buffer");
        return -1;
    }
    if (buf && Bpres(reinterpret_cast<UBFH *>(buf), reqfile_fldid(), 0))
    {
        std::string name;
        if (read_reqfile(buf, name, "tplogsetreqfile") != 0)
            return -1;
        return set_direct(name);
    }
    if (filename && *filename)
    {
        if (data && !*data)
        {
            *data = tpalloc(const_cast<char *>("UBF"), nullptr, 1024);
            if (!*data)
                return -1;
        }
        if (data && store_reqfile(data, filename) != 0)
            return -1;
        return set_direct(filename);
    }
    if (filesvc && *filesvc)
        return name_from_service(data, filesvc);
    orv_tpset_error(TPEINVAL,
                    "tplogsetreqfile: no request file name: the buffer has no %s and neither "
                    "filename nor filesvc is given",
                    k_reqfile_field);
    return -1;
}

extern "C" int tploggetbufreqfile(char *data, char *filename, int bufsize)
{
    std::string name;
    if (read_reqfile(data, name, "tploggetbufreqfile") != 0)
        return -1;
    if (!filename || bufsize <= 0 || name.size() >= size_t(bufsize))
    {
        orv_tpset_error(TPEINVAL, "tploggetbufreqfile: a name of %zu bytes does not fit %d bytes", name.size(),
                        bufsize);
        return -1;
    }
    memcpy(filename, name.c_str(), name.size() + 1);
    return 0;
}

extern "C" int tplogdelbufreqfile(char *data)
{
    if (!is_ubf(data))
    {
        orv_tpset_error(TPEINVAL, "tplogdelbufreqfile: not a UBF buffer");
        return -1;
    }
    if (Bdel(reinterpret_cast<UBFH *>(data), reqfile_fldid(), 0) != 0)
    {
        int e = Berror;
        orv_tpset_error(e == BNOTPRES ? TPENOENT : TPEINVAL, "tplogdelbufreqfile: %s: %s", k_reqfile_field,
                        Bstrerror(e));
        return -1;
    }
    return 0;
}
