// config_parse.cpp - reads orvconfig.xml with libxml2 into a DomainConfig,
// checking every element, attribute and value.
#include <orv/atmi/config.hpp>
#include <orv/atmi/queue.hpp>
#include <orv/std/env_int.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace orv::atmi::config {

namespace {

// Errors of the current parse: the first one wins and names the line.
struct Parse
{
    std::string file;
    std::string err;
    bool fail(const xmlNode *n, const std::string &what)
    {
        long line = n ? xmlGetLineNo(const_cast<xmlNode *>(n)) : 0;
        if (err.empty())
            err = file + ":" + std::to_string(line > 0 ? line : 1) + ": " + what;  // a DTD has no line
        return false;
    }
};

std::string name_of(const xmlNode *n) { return reinterpret_cast<const char *>(n->name); }

std::string attr_value(const xmlAttr *a)
{
    // libxml2 returns null for an empty value, which becomes an empty string here. The returned
    // text is allocated for the caller, so it is copied and released with xmlFree.
    xmlChar *v = xmlNodeListGetString(a->doc, a->children, 1);
    std::string s = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return s;
}

// Elements may hold only elements (and comments, whitespace).
bool check_children(Parse &p, const xmlNode *n)
{
    for (const xmlNode *c = n->children; c; c = c->next)
    {
        // Indentation between elements arrives as text nodes too, so only a character other than a
        // blank, tab or line end is refused. Child elements pass here; which of them are allowed
        // is for the caller to decide.
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
        {
            const char *t = reinterpret_cast<const char *>(c->content);
            for (; t && *t; t++)
                if (!strchr(" \t\r\n", *t))
                    return p.fail(c, "text is not allowed inside <" + name_of(n) + ">");
        }
        else if (c->type == XML_ENTITY_REF_NODE)
            return p.fail(c, "entity references are not allowed");
    }
    return true;
}

bool parse_int(Parse &p, const xmlNode *n, const std::string &attr, const std::string &v, int lo, int hi, int &out)
{
    long x = 0;
    // Both bounds are ints, so a number accepted between them survives the cast below.
    if (!orv::parse_long(v, lo, hi, x))
        return p.fail(n, attr + "=\"" + v + "\" must be a whole number from " + std::to_string(lo) + " to " +
                             std::to_string(hi));
    out = (int)x;
    return true;
}

bool parse_bool(Parse &p, const xmlNode *n, const std::string &attr, const std::string &v, bool &out)
{
    // The comparison is exact: "Yes" or "1" is refused, and out then keeps its value.
    if (v == "yes" || v == "y" || v == "true")
        out = true;
    else if (v == "no" || v == "n" || v == "false")
        out = false;
    else
        return p.fail(n, attr + "=\"" + v + "\" must be yes or no");
    return true;
}

// Takes the attributes in the order the file gives them, checking each value by itself; rules that
// join several attributes have to wait until the loop is done.
bool parse_queue(Parse &p, const xmlNode *n, QueueDef &q)
{
    q.line = xmlGetLineNo(const_cast<xmlNode *>(n));
    bool has_name = false;
    for (const xmlAttr *a = n->properties; a; a = a->next)
    {
        std::string k = reinterpret_cast<const char *>(a->name), v = attr_value(a);
        if (k == "name")
        {
            // The template name "*" is let through before the name check. SpaceDef::find falls
            // back to it for a queue that has no entry of its own.
            if (v != "*" && !queue::valid_queue_name(v.c_str()))
                return p.fail(n, "queue name \"" + v + "\" must be 1 to 15 printable characters without spaces");
            q.name = v;
            has_name = true;
        }
        else if (k == "mode")
        {
            if (v != "fifo" && v != "lifo")
                return p.fail(n, "mode=\"" + v + "\" must be fifo or lifo");
            q.lifo = v == "lifo";
        }
        else if (k == "auto")
        {
            if (!parse_bool(p, n, k, v, q.autoq))
                return false;
        }
        else if (k == "service")
        {
            if (v.empty() || v.size() > XATMI_SERVICE_NAME_LENGTH)
                return p.fail(n, "service=\"" + v + "\" must be a service name of 1 to 30 characters");
            q.service = v;
        }
        else if (k == "tries")
        {
            if (!parse_int(p, n, k, v, 1, 1000, q.tries))
                return false;
        }
        else if (k == "retrydelay")
        {
            if (!parse_int(p, n, k, v, 0, 86400, q.retrydelay_s))
                return false;
        }
        else if (k == "replyqueue" || k == "failurequeue")
        {
            if (!queue::valid_queue_name(v.c_str()))
                return p.fail(n, k + "=\"" + v + "\" must be a queue name of 1 to 15 printable characters");
            (k == "replyqueue" ? q.replyqueue : q.failurequeue) = v;
        }
        else
            return p.fail(n, "unknown attribute " + k + " of <queue>");
    }
    if (!has_name)
        return p.fail(n, "<queue> needs a name");
    // Checked only now because auto="yes" may stand before service="..." in the element.
    if (q.autoq && q.service.empty())
        return p.fail(n, "queue " + q.name + " is automatic (auto=\"yes\") but names no service");
    if (q.autoq && q.name == "*")
        return p.fail(n, "the template queue \"*\" cannot be automatic");
    return check_children(p, n) &&
           (!n->children || n->children->type != XML_ELEMENT_NODE || p.fail(n->children, "<queue> holds no elements"));
}

// Reads the attributes first and the queues after them, so that the message about a queue defined
// twice can name the space.
bool parse_space(Parse &p, const xmlNode *n, SpaceDef &s)
{
    s.line = xmlGetLineNo(const_cast<xmlNode *>(n));
    bool has_name = false;
    for (const xmlAttr *a = n->properties; a; a = a->next)
    {
        std::string k = reinterpret_cast<const char *>(a->name), v = attr_value(a);
        if (k == "forwarder")
        {
            if (!parse_bool(p, n, k, v, s.forwarder))
                return false;
            // Skips the checks below, which treat what is left as the name attribute.
            continue;
        }
        if (k != "name")
            return p.fail(n, "unknown attribute " + k + " of <queuespace>");
        if (!queue::valid_space_name(v.c_str()))
            return p.fail(n, "queue space name \"" + v + "\" must be 1 to 15 characters of A-Z a-z 0-9 _ -");
        s.name = v;
        has_name = true;
    }
    if (!has_name)
        return p.fail(n, "<queuespace> needs a name");
    if (!check_children(p, n))
        return false;
    std::set<std::string> seen;
    for (const xmlNode *c = n->children; c; c = c->next)
    {
        // Skips whitespace and comments; check_children has already refused other text.
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (name_of(c) != "queue")
            return p.fail(c, "unknown element <" + name_of(c) + "> in <queuespace>");
        // A new QueueDef for each element, so an attribute left out keeps its default and nothing
        // carries over from the queue before.
        QueueDef q;
        if (!parse_queue(p, c, q))
            return false;
        // This refuses a second "*" as well, so find() has at most one template to choose.
        if (!seen.insert(q.name).second)
            return p.fail(c, "queue " + q.name + " is defined twice in queue space " + s.name);
        s.queues.push_back(std::move(q));
    }
    return true;
}

// env="NAME=VALUE NAME2='a b'": words of NAME=VALUE with a valid name.
bool parse_env(Parse &p, const xmlNode *n, const std::string &v, ServerDef &s)
{
    std::vector<std::string> words;
    std::string why;
    if (!split_words(v, words, why))
        return p.fail(n, "env of server " + s.name + ": " + why);
    for (auto &w : words)
    {
        size_t eq = w.find('=');
        // The first "=" ends the name, so A=b=c sets A to "b=c" and A= sets it to an empty value.
        // "=x" has no name and "1A=x" starts with a digit; both are refused.
        bool ok = eq != std::string::npos && eq > 0 && !isdigit((unsigned char)w[0]);
        // The loop runs only while ok holds, so a word without "=" never uses npos as its bound.
        // The cast to unsigned char is needed because isalnum is undefined for negative values.
        for (size_t i = 0; ok && i < eq; i++)
            ok = isalnum((unsigned char)w[i]) || w[i] == '_';
        if (!ok)
            return p.fail(n, "env of server " + s.name + ": \"" + w + "\" is not NAME=VALUE");
        // A name given twice is kept twice, in the order written.
        s.env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    return true;
}

bool parse_server(Parse &p, const xmlNode *n, ServerDef &s)
{
    s.line = xmlGetLineNo(const_cast<xmlNode *>(n));
    // Held back until all attributes are read: the words of args must follow those of command, and
    // the messages about env name the server, whichever order the file uses.
    std::string args, env;
    for (const xmlAttr *a = n->properties; a; a = a->next)
    {
        std::string k = reinterpret_cast<const char *>(a->name), v = attr_value(a);
        if (k == "name")
        {
            bool ok = !v.empty() && v.size() <= 30;
            for (char ch : v)
                ok = ok && (isalnum((unsigned char)ch) || ch == '_' || ch == '-' || ch == '.');
            if (!ok)
                return p.fail(n, "server name \"" + v + "\" must be 1 to 30 characters of A-Z a-z 0-9 _ - .");
            s.name = v;
        }
        else if (k == "command")
        {
            if (v.find_first_not_of(" \t") == std::string::npos)
                return p.fail(n, "command of server " + s.name + " is empty");
            s.command = v;
        }
        else if (k == "count")
        {
            if (!parse_int(p, n, k, v, 1, 1000, s.count))
                return false;
        }
        else if (k == "threads")
        {
            if (!parse_int(p, n, k, v, 1, 1024, s.threads))
                return false;
        }
        else if (k == "restart")
        {
            if (!parse_bool(p, n, k, v, s.restart))
                return false;
        }
        else if (k == "args")
            args = v;
        else if (k == "env")
            env = v;
        else if (k == "cwd")
        {
            if (v.empty() || v.find('\0') != std::string::npos)
                return p.fail(n, "cwd of server " + s.name + " is empty");
            s.cwd = v;
        }
        else
            return p.fail(n, "unknown attribute " + k + " of <server>");
    }
    if (s.name.empty())
        return p.fail(n, "<server> needs a name");
    if (s.command.empty())
        return p.fail(n, "server " + s.name + " needs a command");
    std::string why;
    std::vector<std::string> extra;
    if (!split_words(s.command, s.argv, why))
        return p.fail(n, "command of server " + s.name + ": " + why);
    if (!split_words(args, extra, why))
        return p.fail(n, "args of server " + s.name + ": " + why);
    // command="srv -A" with args="-l 'a b'" gives the four words srv, -A, -l and "a b".
    s.argv.insert(s.argv.end(), extra.begin(), extra.end());
    if (s.argv.empty())
        return p.fail(n, "command of server " + s.name + " is empty");
    if (!parse_env(p, n, env, s))
        return false;
    return check_children(p, n) &&
           (!n->children || n->children->type != XML_ELEMENT_NODE || p.fail(n->children, "<server> holds no elements"));
}

// Walks the top-level elements and stops at the first one that fails; out may then be partly
// filled, which is why parse_file passes a local configuration.
bool parse_root(Parse &p, const xmlNode *root, DomainConfig &out)
{
    if (!root || name_of(root) != "orvconfig")
        return p.fail(root, "the root element must be <orvconfig>");
    if (root->properties)
        return p.fail(root, "unknown attribute " + std::string(reinterpret_cast<const char *>(root->properties->name)) +
                                " of <orvconfig>");
    if (!check_children(p, root))
        return false;
    // Two separate sets, so a server and a queue space may share a name but two servers may not.
    std::set<std::string> servers, spaces;
    for (const xmlNode *c = root->children; c; c = c->next)
    {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        std::string e = name_of(c);
        if (e == "server")
        {
            ServerDef s;
            if (!parse_server(p, c, s))
                return false;
            // The name has to be recorded before the move below empties s.
            if (!servers.insert(s.name).second)
                return p.fail(c, "server " + s.name + " is defined twice");
            out.servers.push_back(std::move(s));
        }
        else if (e == "queuespace")
        {
            SpaceDef s;
            if (!parse_space(p, c, s))
                return false;
            if (!spaces.insert(s.name).second)
                return p.fail(c, "queue space " + s.name + " is defined twice");
            out.spaces.push_back(std::move(s));
        }
        else
            return p.fail(c, "unknown element <" + e + "> in <orvconfig>");
    }
    return true;
}

}  // namespace

// Splits at blanks, tabs and line ends, with quotes and backslashes much as in a shell but without
// expanding anything. Words are appended to out, which is not cleared first; when a quote stays
// open, the words found before it are already there.
bool split_words(const std::string &line, std::vector<std::string> &out, std::string &err)
{
    std::string w;
    // Kept apart from w so that '' counts as an empty word, while a run of blanks yields none.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++)
    {
        char c = line[i];
        if (quote)
        {
            // A closing quote does not end the word: a'b c'd gives the one word "ab cd". Inside
            // double quotes a backslash takes the next character as it is, so "a\"b" gives a"b;
            // inside single quotes it is an ordinary character.
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size())
                w += line[++i];
            else
                w += c;
        }
        else if (c == '\'' || c == '"')
            quote = c, in_word = true;
        else if (c == '\\' && i + 1 < line.size())
            w += line[++i], in_word = true;
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        {
            if (in_word)
                out.push_back(w);
            w.clear();
            in_word = false;
        }
        else
            w += c, in_word = true;
    }
    if (quote)
    {
        err = std::string("a ") + quote + " quote is not closed";
        return false;
    }
    // The last word has no blank after it to push it out.
    if (in_word)
        out.push_back(w);
    return true;
}

// Gives out a value only when the whole file is accepted; on failure err has the reason and out is
// untouched, so a caller never sees half a configuration.
bool parse_file(const std::string &path, DomainConfig &out, std::string &err)
{
    Parse p{path, ""};
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
    {
        err = path + ": out of memory";
        return false;
    }
    // No network, no DTD loading, no entity expansion: the file configures
    // the domain and must not pull in anything else.
    xmlDocPtr doc =
        xmlCtxtReadFile(ctxt, path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
    {
        // The error record belongs to ctxt, so its text is copied before the context is freed.
        // libxml2 ends its messages with a line end, which is cut off for the log.
        const xmlError *e = xmlCtxtGetLastError(ctxt);
        std::string msg = e && e->message ? e->message : "cannot read the file";
        while (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        err = path + ":" + std::to_string(e ? e->line : 0) + ": " + msg;
        xmlFreeParserCtxt(ctxt);
        return false;
    }
    bool ok = true;
    // Tested before the elements: once ok is false, parse_root is not run and the DOCTYPE is the
    // error reported.
    if (doc->intSubset || doc->extSubset)
        ok = p.fail(reinterpret_cast<xmlNode *>(doc->intSubset), "a DOCTYPE is not allowed");
    DomainConfig cfg;
    // A file name that is not empty tells find_space that a configuration exists, so unknown
    // spaces are refused from then on.
    cfg.file = path;
    ok = ok && parse_root(p, xmlDocGetRootElement(doc), cfg);
    // The strings in cfg and p are copies, so the tree can be freed before the result is looked
    // at, on success and failure alike.
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    if (!ok)
    {
        err = p.err;
        return false;
    }
    out = std::move(cfg);
    return true;
}

}  // namespace orv::atmi::config
