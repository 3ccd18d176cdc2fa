package com.quorvel.sdk.tests;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.quorvel.sdk.QVLibInterface;
import com.quorvel.sdk.QVListener;
import com.quorvel.sdk.desktop.QVDesktopHost;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.lang.reflect.Proxy;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Collections;
import java.util.List;
import javax.sound.sampled.AudioInputStream;
import javax.sound.sampled.SourceDataLine;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * The desktop host on the application's own copy of the SDK and library (the classes used as an
 * application uses them): it plays the engine's sounds on a line and feeds a recording to it. The
 * line here is a stand-in that keeps what is written; the peer is a second engine. Both engines
 * hear on the receiver profile of the case.
 */
@RunWith(Parameterized.class)
public class DesktopHostTest {
    @Parameters(name = "{0}")
    public static Collection<Object[]> profiles() {
        return Peer.bothProfiles();
    }

    private final int profile;

    public DesktopHostTest(String name, int profile) {
        this.profile = profile;
    }

    private static final int PHASE = 2;

    /** The output line: keeps the bytes, and counts the sounds that were drained. */
    private static final ByteArrayOutputStream written = new ByteArrayOutputStream();
    private static int drained;
    private static QVDesktopHost host;
    private static final List<String> received = Collections.synchronizedList(new ArrayList<>());
    private static final List<String> errors = Collections.synchronizedList(new ArrayList<>());

    @BeforeClass
    public static void loadLibrary() {
        QVLibInterface.load(Peer.libraryPath().toString());
        SourceDataLine line = (SourceDataLine) Proxy.newProxyInstance(
                DesktopHostTest.class.getClassLoader(), new Class<?>[] {SourceDataLine.class}, (proxy, m, args) -> {
                    synchronized (written) {
                        switch (m.getName()) {
                            case "write":
                                written.write((byte[]) args[0], (Integer) args[1], (Integer) args[2]);
                                return args[2];
                            case "drain":
                                drained++;
                                written.notifyAll();
                                return null;
                            case "getFormat":
                                return QVDesktopHost.FORMAT;
                            case "available":
                                return 1 << 20;
                            default:
                                return m.getReturnType() == boolean.class ? Boolean.FALSE : null;
                        }
                    }
                });
        host = new QVDesktopHost(line, new QVListener() {
            @Override
            public void onReceiveData(byte[] data) {
                received.add(new String(data, StandardCharsets.UTF_8));
            }

            @Override
            public void onReceiveError(int code, String message) {
                errors.add(code + " " + message);
            }

            @Override
            public void onPlaySound(short[] samples, int playValue) {
                throw new AssertionError("the desktop host plays the sounds itself");
            }

            @Override
            public String getConfText() {
                return "";
            }
        });
        QVLibInterface.setListener(host);
        QVLibInterface.libInit(0);
        QVLibInterface.libSetMode(PHASE);
    }

    @AfterClass
    public static void closeHost() {
        host.close();
    }

    @Before
    public void newConversation() {
        assertEquals(1, QVLibInterface.libSetReceiverProfile(profile));
        QVLibInterface.libReset();
        received.clear();
        errors.clear();
        synchronized (written) {
            written.reset();
            drained = 0;
        }
    }

    /** The samples written to the line once `sounds` sounds have been played out. */
    private static short[] played(int sounds) throws InterruptedException {
        long deadline = System.currentTimeMillis() + 5000;
        synchronized (written) {
            while (drained < sounds && System.currentTimeMillis() < deadline) written.wait(100);
            assertEquals("sounds played", sounds, drained);
            byte[] b = written.toByteArray();
            short[] s = new short[b.length / 2];
            for (int i = 0; i < s.length; i++) s[i] = (short) ((b[2 * i] & 0xFF) | (b[2 * i + 1] << 8));
            return s;
        }
    }

    private static AudioInputStream recording(short[] samples) {
        byte[] b = new byte[samples.length * 2];
        for (int i = 0; i < samples.length; i++) {
            b[2 * i] = (byte) samples[i];
            b[2 * i + 1] = (byte) (samples[i] >> 8);
        }
        return new AudioInputStream(new ByteArrayInputStream(b), QVDesktopHost.FORMAT, samples.length);
    }

    @Test
    public void playsToTheLineAndHearsFromARecording() throws Exception {
        Peer peer = Peer.create(PHASE, profile);
        // At load the phase-mode receiver takes frames of 9 bytes on, so an answer has 3 or more.
        peer.answer = m -> "got it".getBytes(StandardCharsets.UTF_8);

        byte[] m = "from the desktop".getBytes(StandardCharsets.UTF_8);
        QVLibInterface.libSend(m, m.length, 0, 0, 0);
        short[] sound = played(1);
        assertTrue(peer.hear(sound, () -> !peer.delivered.isEmpty()));
        assertEquals(Collections.singletonList("from the desktop"), peer.deliveredTexts());
        assertTrue("the peer answers", peer.awaitSounds(1));

        // The answer, with half a second of silence behind it, as a recording of the right format.
        short[] answer = peer.lastSound().samples;
        short[] heard = new short[answer.length + 22050];
        System.arraycopy(answer, 0, heard, 0, answer.length);
        host.startRecording(recording(heard), false);
        host.awaitRecordingEnd(5000);
        assertEquals(Collections.singletonList("got it"), received);
    }

    @Test
    public void reportsEachPlayedSoundSoThatRetransmissionsFollow() throws Exception {
        byte[] m = "ack me".getBytes(StandardCharsets.UTF_8);
        QVLibInterface.libSend(m, m.length, QVLibInterface.SEND_ACK, 100, 1);
        short[] first = played(1);
        // 100 ms is 8820 recorded samples; a second of recording holds the retransmission (played
        // and reported again) and the timeout after it. Paced, so that the player keeps up.
        host.startRecording(recording(new short[44100]), true);
        host.awaitRecordingEnd(5000);
        short[] both = played(2);
        assertArrayEquals(first, java.util.Arrays.copyOfRange(both, first.length, both.length));
        assertEquals(Collections.singletonList("1 Exceeded retries (1)"), errors);
    }
}
