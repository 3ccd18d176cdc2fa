package com.quorvel.sdk.desktop;

import com.quorvel.sdk.QVLibInterface;
import com.quorvel.sdk.QVListener;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.sound.sampled.LineUnavailableException;

/**
 * The desktop host as a program: sends or listens on the system's default sound devices through
 * javax.sound. The main class of quorvel-sdk.jar:
 *
 * <pre>
 * java -Dquorvel.library=build/libQuorvel.so -jar quorvel-sdk.jar send "hello" [--mode pulse|phase]
 *     [--ack MS] [--retries N] [--close] [--app-id N]
 * java -Dquorvel.library=build/libQuorvel.so -jar quorvel-sdk.jar listen [--mode pulse|phase|both]
 *     [--seconds S] [--once] [--reply TEXT] [--app-id N]
 * </pre>
 *
 * With --reply, listen answers every message heard with TEXT, in its conversation.
 *
 * Without quorvel.library the library is loaded from java.library.path. Exit codes: 0 sent (and
 * answered, with --ack) or heard, 1 no library or no sound line, 2 arguments that do not parse, 3
 * not answered or nothing heard.
 */
public final class QVDesktopDemo {
    private static final int EXIT_OK = 0;
    private static final int EXIT_FAILURE = 1;
    private static final int EXIT_USAGE = 2;
    private static final int EXIT_NOTHING = 3;
    // The engine's answer timeout and ack-mode retries both end on their own; this only stops a
    // demo whose sound line hangs.
    private static final long SEND_LIMIT_MS = 120_000;

    private QVDesktopDemo() {}

    public static void main(String[] args) {
        System.exit(run(args));
    }

    /** What the engine hands the demo: a message (data) or an error (code and text). */
    private static final class Event {
        final byte[] data;
        final int code;
        final String text;

        Event(byte[] data, int code, String text) {
            this.data = data;
            this.code = code;
            this.text = text;
        }
    }

    private static final class Options {
        String command;
        String text;
        int mode;
        int ack;
        int retries = 3;
        boolean close;
        int appId;
        double seconds;
        boolean once;
        String reply;
    }

    static int run(String[] args) {
        Options o;
        try {
            o = parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("quorvel-sdk: error: " + e.getMessage());
            System.err.println(
                    "usage: send TEXT [--mode pulse|phase] [--ack MS] [--retries N] [--close] [--app-id N]\n"
                            + "       listen [--mode pulse|phase|both] [--seconds S] [--once] [--reply TEXT] [--app-id N]");
            return EXIT_USAGE;
        }
        try {
            String path = System.getProperty("quorvel.library");
            if (path != null && !path.isEmpty()) {
                QVLibInterface.load(new File(path).getAbsolutePath());
            } else {
                QVLibInterface.load();
            }
        } catch (UnsatisfiedLinkError e) {
            System.err.println("quorvel-sdk: error: cannot load libQuorvel.so (set -Dquorvel.library=PATH "
                    + "or -Djava.library.path=DIR): " + e.getMessage());
            return EXIT_FAILURE;
        }
        BlockingQueue<Event> events = new LinkedBlockingQueue<>();
        QVListener listener = new QVListener() {
            @Override
            public void onReceiveData(byte[] data) {
                events.add(new Event(data, 0, null));
            }

            @Override
            public void onReceiveError(int code, String message) {
                events.add(new Event(null, code, message));
            }

            @Override
            public void onPlaySound(short[] samples, int playValue) {
                // the desktop host plays the sounds itself
            }

            @Override
            public String getConfText() {
                return "";
            }
        };
        QVDesktopHost host;
        try {
            host = QVDesktopHost.openDefault(listener);
        } catch (LineUnavailableException | IllegalArgumentException e) {
            System.err.println("quorvel-sdk: error: no sound output line: " + e.getMessage());
            return EXIT_FAILURE;
        }
        try {
            QVLibInterface.setListener(host);
            QVLibInterface.libInit(0);
            QVLibInterface.libSetMode(o.mode);
            QVLibInterface.libSetAppId(o.appId);
            host.startDefaultRecording();
            return o.command.equals("send") ? send(o, host, events) : listen(o, host, events);
        } catch (LineUnavailableException | IllegalArgumentException e) {
            System.err.println("quorvel-sdk: error: no sound input line: " + e.getMessage());
            return EXIT_FAILURE;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return EXIT_NOTHING;
        } finally {
            host.close();
        }
    }

    private static int send(Options o, QVDesktopHost host, BlockingQueue<Event> events)
            throws InterruptedException {
        byte[] data = o.text.getBytes(StandardCharsets.UTF_8);
        int flags = (o.ack > 0 ? QVLibInterface.SEND_ACK : 0) | (o.close ? QVLibInterface.SEND_CLOSE : 0);
        // --ack is in milliseconds of sound; the engine's timer counts units of 2 ms.
        int interval = o.ack > 2 ? (o.ack + 1) / 2 : o.ack;
        int handed = host.soundsHanded();
        QVLibInterface.libSend(data, data.length, flags, interval, o.retries);
        if (o.ack == 0) {
            if (!played(host, handed)) {
                System.err.println("quorvel-sdk: error: the sound line did not finish playing");
                return EXIT_FAILURE;
            }
            return EXIT_OK;
        }
        Event e = events.poll(SEND_LIMIT_MS, TimeUnit.MILLISECONDS);
        if (e != null && e.data != null) {
            System.out.println("answer, " + e.data.length + " bytes: " + new String(e.data, StandardCharsets.UTF_8));
            return EXIT_OK;
        }
        System.err.println("quorvel-sdk: error: the message was not answered: "
                + (e != null ? e.text : "no answer in " + SEND_LIMIT_MS / 1000 + " s"));
        return EXIT_NOTHING;
    }

    /**
     * Waits until the sound of the message just sent has been played: the engine holds a sound
     * back while a peer's sound may still be playing, and hands it to the host later, as samples
     * come in (handed: the host's count before the send).
     */
    private static boolean played(QVDesktopHost host, int handed) throws InterruptedException {
        long limit = System.nanoTime() + SEND_LIMIT_MS * 1_000_000;
        while (host.soundsHanded() == handed && System.nanoTime() < limit) Thread.sleep(20);
        return host.soundsHanded() != handed && host.awaitPlayed(SEND_LIMIT_MS);
    }

    private static int listen(Options o, QVDesktopHost host, BlockingQueue<Event> events)
            throws InterruptedException {
        System.err.println("listening on the default sound input line");
        long start = System.nanoTime();
        long end = o.seconds > 0 ? start + (long) (o.seconds * 1e9) : Long.MAX_VALUE;
        int messages = 0;
        while (System.nanoTime() < end) {
            Event e = events.poll(Math.min(200, Math.max(1, (end - System.nanoTime()) / 1_000_000)),
                    TimeUnit.MILLISECONDS);
            if (e == null) continue;
            double at = (System.nanoTime() - start) / 1e9;
            if (e.data == null) {
                if (e.code == QVLibInterface.ERROR_INVALID_APP_ID) {
                    System.out.printf("%9.3f  rejected: %s%n", at, e.text);
                }
                continue;
            }
            ++messages;
            System.out.printf("%9.3f  message, %d bytes: %s%n", at, e.data.length,
                    new String(e.data, StandardCharsets.UTF_8));
            System.out.flush();
            if (o.reply != null) {
                byte[] answer = o.reply.getBytes(StandardCharsets.UTF_8);
                int handed = host.soundsHanded();
                QVLibInterface.libSend(answer, answer.length, 0, 0, 0);
                if (!played(host, handed)) {
                    System.err.println("quorvel-sdk: error: the sound line did not finish playing");
                    return EXIT_FAILURE;
                }
            }
            // Each message is taken on its own, as the next one opens a conversation of its own.
            QVLibInterface.libReset();
            if (o.once) break;
        }
        if (messages == 0) {
            System.err.println("no message heard");
            return EXIT_NOTHING;
        }
        return EXIT_OK;
    }

    private static Options parse(String[] args) {
        Options o = new Options();
        if (args.length == 0 || !(args[0].equals("send") || args[0].equals("listen"))) {
            throw new IllegalArgumentException("the first argument is send or listen");
        }
        o.command = args[0];
        boolean sending = o.command.equals("send");
        o.mode = sending ? QVLibInterface.MODE_PULSE : QVLibInterface.MODE_PULSE | QVLibInterface.MODE_PHASE;
        for (int i = 1; i < args.length; i++) {
            String a = args[i];
            if (!a.startsWith("--")) {
                if (!sending || o.text != null) throw new IllegalArgumentException("unexpected argument " + a);
                o.text = a;
                continue;
            }
            if (a.equals("--close") && sending) {
                o.close = true;
                continue;
            }
            if (a.equals("--once") && !sending) {
                o.once = true;
                continue;
            }
            if (i + 1 >= args.length) throw new IllegalArgumentException(a + " needs a value");
            String v = args[++i];
            switch (a) {
                case "--mode":
                    o.mode = v.equals("pulse") ? QVLibInterface.MODE_PULSE
                            : v.equals("phase") ? QVLibInterface.MODE_PHASE
                            : v.equals("both") && !sending ? QVLibInterface.MODE_PULSE | QVLibInterface.MODE_PHASE
                            : -1;
                    if (o.mode < 0) throw new IllegalArgumentException("--mode " + v + ": pulse or phase");
                    break;
                case "--reply":
                    if (sending) throw new IllegalArgumentException("unknown option " + a);
                    if (v.isEmpty()) throw new IllegalArgumentException("--reply needs a TEXT");
                    o.reply = v;
                    break;
                case "--app-id":
                    o.appId = number(a, v, 0, 65535);
                    break;
                case "--ack":
                    if (!sending) throw new IllegalArgumentException("unknown option " + a);
                    o.ack = number(a, v, 1, 60000);
                    break;
                case "--retries":
                    if (!sending) throw new IllegalArgumentException("unknown option " + a);
                    o.retries = number(a, v, 0, 100);
                    break;
                case "--seconds":
                    if (sending) throw new IllegalArgumentException("unknown option " + a);
                    try {
                        o.seconds = Double.parseDouble(v);
                    } catch (NumberFormatException e) {
                        o.seconds = -1;
                    }
                    if (!(o.seconds > 0)) throw new IllegalArgumentException("--seconds " + v + ": a positive number");
                    break;
                default:
                    throw new IllegalArgumentException("unknown option " + a);
            }
        }
        if (sending && (o.text == null || o.text.isEmpty())) throw new IllegalArgumentException("send needs a TEXT");
        return o;
    }

    private static int number(String option, String value, int low, int high) {
        try {
            int v = Integer.parseInt(value);
            if (v >= low && v <= high) return v;
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new IllegalArgumentException(option + " " + value + ": a whole number from " + low + " to " + high);
    }
}
