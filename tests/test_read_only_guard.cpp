/*
 * Drives the read-only tunnel guard with byte streams built from frame helpers and checks what
 * comes out. In read-only mode it drops whole write frames, passes other frames and stray bytes,
 * and holds an incomplete header or frame until the rest arrives, so the output never depends on
 * how the stream was split. Switching to control mode releases held bytes first and passes
 * everything after; reset throws held bytes away. A seeded random test mixes frames and stray
 * bytes and compares chunked against whole filtering.
 */
#include "frames.h"
#include "services/read_only_tunnel_guard.h"

#include <QRandomGenerator>
#include <QTest>

using namespace brenvo;

namespace {

// Each int becomes one char, so values up to 0xFF land as that byte value.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

QByteArray cat(std::initializer_list<QByteArray> parts)
{
    QByteArray out;
    for (const QByteArray &part : parts)
        out.append(part);
    return out;
}

} // namespace

class TestReadOnlyGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row feeds its chunks in a read-only session; the outputs are concatenated.
    void readOnlyCases_data()
    {
        // Three parallel lists per row: chunk i is fed in order, output i is what that one call
        // returns, and blocked i is whether that call dropped a write.
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("outputs");
        QTest::addColumn<QList<bool>>("blocked");

        // An empty chunk gives empty output and no block.
        QTest::newRow("empty chunk") << QList<QByteArray>{{}} << QList<QByteArray>{{}} << QList<bool>{false};
        // Each of these codes marks a write, so the whole frame disappears and the call reports
        // blocked.
        for (int code : {5, 6, 15, 16, 22, 23})
            QTest::addRow("write code %d dropped", code)
                << QList<QByteArray>{writeFrame(char(code))} << QList<QByteArray>{{}} << QList<bool>{true};
        // Other codes under function id 2 pass unchanged.
        for (int code : {3, 4, 1, 17})
            QTest::addRow("code %d passes", code) << QList<QByteArray>{givFrame(22, 2, char(code))}
                                                  << QList<QByteArray>{givFrame(22, 2, char(code))} << QList<bool>{false};
        // A length field of 21 plus the six header bytes makes 27 bytes, and the frame passes.
        QTest::newRow("27-byte frame passes") << QList<QByteArray>{givFrame(21, 2, 0)}
                                              << QList<QByteArray>{givFrame(21, 2, 0)} << QList<bool>{false};
        // Code 6 is a write code under function id 2, but under function id 1 it passes, so both
        // fields decide what counts as a write.
        QTest::newRow("function id 1 passes") << QList<QByteArray>{givFrame(22, 1, 6)}
                                              << QList<QByteArray>{givFrame(22, 1, 6)} << QList<bool>{false};
        // The first ten bytes are held with no verdict; blocked is reported on the call that
        // completes the frame.
        QTest::newRow("write split over two")
            << QList<QByteArray>{writeFrame().left(10), writeFrame().mid(10)} << QList<QByteArray>{{}, {}}
            << QList<bool>{false, true};
        // The first twenty bytes are held and the whole read frame comes out only when the second
        // chunk completes it.
        QTest::newRow("read split over two")
            << QList<QByteArray>{readFrame().left(20), readFrame().mid(20)} << QList<QByteArray>{{}, readFrame()}
            << QList<bool>{false, false};
        QTest::newRow("read then write") << QList<QByteArray>{cat({readFrame(), writeFrame()})}
                                         << QList<QByteArray>{readFrame()} << QList<bool>{true};
        // blocked is one flag per call, not a count, so two dropped writes in one chunk still give
        // a single true.
        QTest::newRow("two writes one flag") << QList<QByteArray>{cat({writeFrame(5), writeFrame(16)})}
                                             << QList<QByteArray>{{}} << QList<bool>{true};
        // A trailing 0x59 could open a header, so it is held while 1 and 2 pass; the next chunk
        // brings the second 0x59 and the rest, and the held byte comes out in front.
        QTest::newRow("trailing mark held")
            << QList<QByteArray>{bytes({1, 2, 0x59}), cat({bytes({0x59}), readFrame().mid(2)})}
            << QList<QByteArray>{bytes({1, 2}), cat({bytes({0x59, 0x59}), readFrame().mid(2)})}
            << QList<bool>{false, false};
        // A length field of 1 is not taken as a frame, so all eight bytes pass at once instead of
        // being held.
        QTest::newRow("length 1 is no frame") << QList<QByteArray>{bytes({0x59, 0x59, 0, 1, 0, 1, 9, 9})}
                                              << QList<QByteArray>{bytes({0x59, 0x59, 0, 1, 0, 1, 9, 9})}
                                              << QList<bool>{false};
        // The length bytes 0x0F 0xFB read as 4091, one above the largest accepted length, so these
        // bytes pass rather than being held.
        QTest::newRow("length 4091 is no frame")
            << QList<QByteArray>{bytes({0x59, 0x59, 0, 1, 0x0F, 0xFB, 9, 9})}
            << QList<QByteArray>{bytes({0x59, 0x59, 0, 1, 0x0F, 0xFB, 9, 9})} << QList<bool>{false};
        // A length of 4090 is still a frame, so 4000 bytes are held across calls and released
        // whole when the rest arrives.
        QTest::newRow("length 4090 awaited") << QList<QByteArray>{givFrame(4090, 2, 3).left(4000), givFrame(4090, 2, 3).mid(4000)}
                                             << QList<QByteArray>{{}, givFrame(4090, 2, 3)} << QList<bool>{false, false};
        // Bytes ahead of a partial frame are released at once; only the part from the frame's
        // start is held.
        QTest::newRow("bytes before a frame pass at once")
            << QList<QByteArray>{cat({bytes({7, 8}), readFrame().left(5)})} << QList<QByteArray>{bytes({7, 8})}
            << QList<bool>{false};
        // Four bytes cannot yet show the length field, so all four are held.
        QTest::newRow("short header waits") << QList<QByteArray>{bytes({0x59, 0x59, 0, 1})} << QList<QByteArray>{{}}
                                            << QList<bool>{false};
    }
    void readOnlyCases()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, outputs);
        QFETCH(QList<bool>, blocked);
        ReadOnlyTunnelGuard guard;
        for (int i = 0; i < chunks.size(); ++i) {
            // The second argument true keeps the guard in read-only mode for every chunk of the
            // row.
            const TunnelFilterResult result = guard.filter(chunks[i], true);
            QCOMPARE(result.bytes.toHex(' '), outputs[i].toHex(' '));
            QCOMPARE(result.blocked, blocked[i]);
        }
    }

    void grantingControlReleasesHeldBytesFirst()
    {
        ReadOnlyTunnelGuard guard;
        // Twelve bytes of a read frame are held, so nothing comes out yet.
        QVERIFY(guard.filter(readFrame().left(12), true).bytes.isEmpty());
        // Passing false gives control: the held twelve bytes are released in front of the new
        // chunk and nothing is left pending.
        const TunnelFilterResult result = guard.filter(bytes({1, 2, 3}), false);
        QCOMPARE(result.bytes, cat({readFrame().left(12), bytes({1, 2, 3})}));
        QCOMPARE(guard.pendingSize(), 0);
        // In control everything passes, writes included.
        QCOMPARE(guard.filter(writeFrame(), false).bytes, writeFrame());
    }

    void resetDropsHeldBytes()
    {
        ReadOnlyTunnelGuard guard;
        guard.filter(writeFrame().left(12), true);
        guard.reset();
        // After reset the rest of the write frame has no header before it, so it passes as plain
        // bytes, which shows the held start was discarded.
        QCOMPARE(guard.filter(writeFrame().mid(12), true).bytes, writeFrame().mid(12));
    }

    // However a stream is cut, the output equals filtering it whole, and no byte of a write
    // frame ever comes out.
    void anyChunkingGivesTheSameOutput()
    {
        // A fixed seed keeps every round the same from run to run.
        QRandomGenerator random(20261215);
        for (int round = 0; round < 400; ++round) {
            QByteArray stream;
            QByteArray expected;
            // Each round joins 1 to 12 pieces.
            const int pieces = 1 + int(random.bounded(12));
            for (int i = 0; i < pieces; ++i) {
                switch (random.bounded(4)) {
                case 0: {
                    // Read frames use code 3 or 4 with length fields 22 to 61, and go into both
                    // stream and expected output.
                    const QByteArray frame = givFrame(22 + int(random.bounded(40)), 2, char(3 + random.bounded(2)));
                    stream += frame;
                    expected += frame;
                    break;
                }
                // Write frames are added to the stream only, never to the expected output.
                case 1:
                    // Writes carry a marker byte that must never appear in the output.
                    stream += givFrame(22 + int(random.bounded(40)), 2, char(QList<int>{5, 6, 15, 16, 22, 23}[random.bounded(6)]),
                                       char(0xEE));
                    break;
                case 2: {
                    // Stray runs use 0x42, never 0x59, so they cannot be taken for the start of a
                    // frame.
                    QByteArray stray(1 + int(random.bounded(6)), char(0x42));
                    stream += stray;
                    expected += stray;
                    break;
                }
                default:
                    // Function id 1 with code 6 must pass, as in the single-frame row.
                    stream += givFrame(22, 1, 6);
                    expected += givFrame(22, 1, 6);
                    break;
                }
            }
            ReadOnlyTunnelGuard whole;
            const QByteArray wholeOutput = whole.filter(stream, true).bytes;
            QCOMPARE(wholeOutput.toHex(), expected.toHex());

            ReadOnlyTunnelGuard chunked;
            QByteArray chunkedOutput;
            for (qsizetype at = 0; at < stream.size();) {
                // Chunk sizes run from 1 to 40, clipped to what remains, so the loop always
                // advances and ends exactly at the stream end.
                const qsizetype size = 1 + random.bounded(int(std::min<qsizetype>(40, stream.size() - at)));
                chunkedOutput += chunked.filter(stream.mid(at, size), true).bytes;
                at += size;
            }
            QCOMPARE(chunkedOutput.toHex(), expected.toHex());
            QVERIFY(!chunkedOutput.contains(char(0xEE)));
            // Every piece is complete, so the held bytes at the end must stay below the largest
            // frame size.
            QVERIFY(chunked.pendingSize() < ReadOnlyTunnelGuard::kMaxFrameSize);
        }
    }
};

QTEST_GUILESS_MAIN(TestReadOnlyGuard)
#include "test_read_only_guard.moc"
