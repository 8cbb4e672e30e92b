/*
 * Tests the subnet helpers that turn network interfaces into scan targets. Interface names get a
 * numeric rank where lower is preferred, and IPv4 addresses are sorted into usable LAN hosts,
 * which yield a three-octet base, and refused ones. Free-form subnet text is normalised to such a
 * base, and detectSubnets merges the bases found on all interfaces into one ranked list.
 */
#include "services/subnets.h"

#include <QTest>

using namespace brenvo;

class TestSubnets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void interfacePriority_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rank");
        // Names such as "en0", "WLAN0" and "MyWiFi" rank 0 while "en5" ranks 1 and "Wi-Fi" ranks 3
        // like "lo"; bridge, tunnel and the other listed names rank 4.
        const QList<std::pair<const char *, int>> rows = {
            {"en0", 0}, {"en5", 1}, {"WLAN0", 0}, {"MyWiFi", 0}, {"Wi-Fi", 3}, {"eth0", 2}, {"Ethernet", 2},
            {"vEthernet (WSL)", 3}, {"bridge100", 4}, {"utun3", 4}, {"lo", 3}, {"pdp_ip0", 4}, {"awdl0", 4}, {"llw0", 4}};
        // Each name also serves as the row's label.
        for (const auto &[name, rank] : rows)
            QTest::newRow(name) << QString::fromLatin1(name) << rank;
    }
    void interfacePriority()
    {
        QFETCH(QString, name);
        QFETCH(int, rank);
        QCOMPARE(subnets::interfacePriority(name), rank);
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("base"); // empty: refused
        // Accepted hosts lie in 10/8, 172.16 to 172.31 and 192.168; shared, link-local, loopback
        // and public addresses are refused, as are host parts 0 and 255, IPv6 and text without
        // exactly four valid octets.
        const QList<std::pair<const char *, const char *>> rows = {
            {"192.168.1.23", "192.168.1"}, {"10.0.0.5", "10.0.0"}, {"172.16.0.1", "172.16.0"},
            {"172.31.255.254", "172.31.255"}, {"172.15.0.1", ""}, {"172.32.0.1", ""}, {"100.64.0.1", ""},
            {"169.254.3.4", ""}, {"127.0.0.1", ""}, {"8.8.8.8", ""}, {"192.168.1.255", ""}, {"192.168.1.0", ""},
            {"fe80::1", ""}, {"192.168.1", ""}, {"192.168.1.300", ""}, {"1.2.3.4.5", ""}};
        for (const auto &[address, base] : rows)
            QTest::newRow(address) << QString::fromLatin1(address) << QString::fromLatin1(base);
    }
    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, base);
        // Both helpers must agree: every refused address yields no subnet, and every accepted one
        // yields its first three octets.
        QCOMPARE(subnets::isUsableLanAddress(address), !base.isEmpty());
        QCOMPARE(subnets::subnetFromAddress(address), base.isEmpty() ? std::nullopt : std::optional<QString>(base));
    }

    void normaliseSubnetBase_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("base"); // empty: none
        // Blanks are trimmed and either three octets or a usable full address are accepted, the
        // latter cut to three; a CIDR suffix, host 0 or 255, two or five octets, public ranges and
        // blank text give no base.
        const QList<std::pair<const char *, const char *>> rows = {
            {"192.168.1", "192.168.1"}, {"192.168.1.10", "192.168.1"}, {"  10.0.0  ", "10.0.0"},
            {"192.168.1.0", ""}, {"192.168.1.255", ""}, {"192.168.1.x", ""}, {"192.168.1.0/24", ""},
            {"192.168", ""}, {"8.8.8", ""}, {"1.2.3.4.5", ""}, {"", ""}, {"   ", ""}};
        for (const auto &[text, base] : rows)
            QTest::newRow(text) << QString::fromLatin1(text) << QString::fromLatin1(base);
    }
    void normaliseSubnetBase()
    {
        QFETCH(QString, text);
        QFETCH(QString, base);
        QCOMPARE(subnets::normaliseSubnetBase(text), base.isEmpty() ? std::nullopt : std::optional<QString>(base));
    }

    // Duplicate bases keep the lowest rank, so Ethernet's 2 beats Wi-Fi's 3; results sort by rank
    // and then as text, so "192.168.10" comes before "192.168.2", and loopback and IPv6 add
    // nothing.
    void detectSubnets()
    {
        using List = QList<NetworkInterfaceInfo>;
        // The same base on two interfaces keeps the better rank.
        QCOMPARE(subnets::detectSubnets(List{{QStringLiteral("Ethernet"), {QStringLiteral("192.168.1.10")}},
                                             {QStringLiteral("Wi-Fi"), {QStringLiteral("192.168.1.11")}}}),
                 (QList<ScanSubnet>{{QStringLiteral("192.168.1"), 2}}));
        // Ordered by rank, then by base text.
        QCOMPARE(subnets::detectSubnets(List{{QStringLiteral("Wi-Fi"), {QStringLiteral("10.0.0.5")}},
                                             {QStringLiteral("Ethernet"), {QStringLiteral("192.168.1.10")}},
                                             {QStringLiteral("lo"), {QStringLiteral("127.0.0.1"), QStringLiteral("::1")}},
                                             {QStringLiteral("tap"), {QStringLiteral("192.168.10.2"), QStringLiteral("192.168.2.2")}}}),
                 (QList<ScanSubnet>{{QStringLiteral("192.168.1"), 2},
                                    {QStringLiteral("10.0.0"), 3},
                                    {QStringLiteral("192.168.10"), 3},
                                    {QStringLiteral("192.168.2"), 3}}));
        // A public address alone yields an empty list, not an entry with a bad rank.
        QVERIFY(subnets::detectSubnets(List{{QStringLiteral("eth0"), {QStringLiteral("8.8.8.8")}}}).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSubnets)
#include "test_subnets.moc"
