#pragma once

#include "udp_endpoint.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakes {

// A UPnP Internet Gateway Device on 127.0.0.1 for the port mapper's tests: an
// SSDP responder on a UDP port of its own (the tests point the search target
// at it instead of the multicast group) and an HTTP server for the device
// description and the SOAP control actions. It can refuse, answer wrongly or
// stay silent at each step. Its HTTP side answers on ::1 as well, at the same
// port, and like a real router adds a pinhole only for the address that asks. A stranger on 127.0.0.2 can answer
// searches first and serves a description of its own, to show neither is ever used.
class FakeUpnpGateway {
public:
    struct Settings {
        std::vector<int> answeredVersions { 1, 2 }; // IGD versions whose searches get an answer; empty: silent
        QString locationHeader = QStringLiteral("LOCATION");
        QString descriptionPath = QStringLiteral("/rootDesc.xml");
        QString locationHost = QStringLiteral("127.0.0.1"); // the host named in the answer
        bool strangerFirst = false;
        QStringList services { QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1") };
        bool relativeControlURL = false;
        bool ipv6Firewall = false;
        QString firewallEnabled = QStringLiteral("1");
        std::vector<bool> pinholeIDs; // per AddPinhole call: whether the answer holds a UniqueID
        int addPortMappingStatus = 200;
        QString externalIP = QStringLiteral("203.0.113.7");
        bool omitExternalIP = false; // a 2xx answer without the element
        bool silentHTTP = false; // HTTP requests are held until the fake stops
    };

    struct Action {
        QString path;
        QString soapAction; // the header as received
        QString name; // the action's name from the header
        QString body;
        QString remoteAddress; // where the request came from
    };

    FakeUpnpGateway();
    explicit FakeUpnpGateway(Settings settings);
    ~FakeUpnpGateway();
    FakeUpnpGateway(const FakeUpnpGateway&) = delete;
    FakeUpnpGateway& operator=(const FakeUpnpGateway&) = delete;

    quint16 ssdpPort() const { return ssdp_.port(); }
    quint16 httpPort() const { return httpPort_; }
    void setSettings(const Settings& settings);

    std::vector<QString> searches() const; // the ST of each search received
    std::vector<Action> actions() const; // SOAP actions received, in order
    int descriptionFetches() const;
    int strangerFetches() const; // requests the stranger's HTTP server got

    static constexpr const char* strangerIP = "198.51.100.66";

private:
    void runSsdp();
    void serve(httplib::Server& http);
    QString description(const Settings& s, const QString& base) const;

    UdpEndpoint ssdp_;
    UdpEndpoint strangerSsdp_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<httplib::Server> http6_; // the same on ::1
    std::unique_ptr<httplib::Server> strangerHttp_;
    quint16 httpPort_ = 0;
    quint16 strangerHttpPort_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    Settings settings_;
    std::vector<QString> searches_;
    std::vector<Action> actions_;
    int descriptionFetches_ = 0;
    int strangerFetches_ = 0;
    int pinholeCalls_ = 0;
    std::atomic<bool> stop_ { false };
    std::thread ssdpThread_, httpThread_, http6Thread_, strangerThread_;
};

} // namespace fakes
