#include "app/main_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <csignal>
#include <iterator>
#include <memory>

#include "app/message_box.h"
#include "app/texts.h"
#include "app/translation.h"

namespace varaved {
namespace {

// Where the signal handler writes; -1 while no window runs.
volatile std::sig_atomic_t wake_fd = -1;

// SIGTERM, SIGINT and SIGHUP end the window the way the session's end does, so that the
// destruction restores the host's network before the process goes. The handler only
// writes to a pipe; the window's thread reads it.
class TerminationWatch {
  public:
    explicit TerminationWatch(CMainApp& app) {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return;
        }
        wake_fd = pipe_[1];
        struct sigaction action {};
        action.sa_handler = &TerminationWatch::on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &previous_[i]);
        notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this, &app] {
                             char drained[16];
                             while (::read(pipe_[0], drained, sizeof drained) > 0) {
                             }
                             if (app.m_pMainWnd != nullptr) app.m_pMainWnd->EndSession();
                         });
    }

    ~TerminationWatch() {
        if (pipe_[0] < 0) return;
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
        wake_fd = -1;
        notifier_.reset();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

  private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    static void on_signal(int) {
        int fd = wake_fd;
        if (fd >= 0) {
            char wake = 1;
            [[maybe_unused]] ssize_t ignored = ::write(fd, &wake, 1);
        }
    }

    int pipe_[2] = {-1, -1};
    struct sigaction previous_[std::size(kSignals)] = {};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

CMainApp::CMainApp(const MainWindowOptions& options)
    : m_uidMng(m_gateways, m_uidAdd), m_uidAdd(m_gateways), m_options(options) {}

bool CMainApp::InitInstance() {
    // Sockets need no start-up here, and the control classes are Qt's own.
    if (!m_instanceLock.acquire()) {
        // The running copy's window may be hidden or minimised: bring it forward.
        InstanceDoorbell::ring();
        ShowMessage(nullptr, tr_utf8(text::kAlreadyRunning), MessageKind::kError);
        return false;
    }
    m_doorbell.listen([this] {
        if (m_pMainWnd != nullptr) m_pMainWnd->BringToFront();
    });
    m_gateways.Load();
    RunMainWindow();
    return false;
}

void CMainApp::RunMainWindow() {
    TerminationWatch watch(*this);
    CMainDlg dialog(m_gateways, m_uidMng, m_options);
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    // Leaving the scope destroys the window, which shuts the tunnel client down.
}

}  // namespace varaved
