// exceptions.cpp - fixed texts of the persistent-queue diagnostics carried by
// qm_exception (the other families take their texts from the middleware).
#include "exceptions.h"

// Maps a queue diagnostic number to a fixed English text. The results are string literals, so
// nobody frees them, and qm_exception copies the one it gets into its message.
const char *qm_exception::qmstrerror(int code)
{
    switch (code)
    {
    case QMEINVAL: return "An invalid flag value was specified.";
    case QMEBADRMID: return "An invalid resource manager identifier was specified.";
    case QMENOTOPEN: return "The resource manager is not currently open.";
    case QMETRAN: return "Transaction error.";
    case QMEBADMSGID: return "An invalid message identifier was specified.";
    case QMESYSTEM: return "A system error occurred. The exact nature of the error is written to a log file.";
    case QMEOS: return "An operating system error occurred.";
    // Both names stand for one value, so a separate case label for QMENOTA would not compile.
    case QMEABORTED:  // also QMENOTA
        return "The operation was aborted.";
    case QMEPROTO: return "An enqueue was done when the transaction state was not active.";
    case QMEBADQUEUE: return "An invalid or deleted queue name was specified.";
    case QMENOMSG: return "No message was available for dequeuing.";
    case QMEINUSE: return "Message is in use by another transaction.";
    case QMENOSPACE: return "Insufficient resources.";
    case QMERELEASE: return "Unsupported feature.";
    case QMESHARE: return "Queue is opened exclusively by another application.";
    // An unlisted code gives a printable text and not null, which lets the constructor build its
    // std::string from the result without a test.
    default:  // QMEINVHANDLE included
        return "?";
    }
}
