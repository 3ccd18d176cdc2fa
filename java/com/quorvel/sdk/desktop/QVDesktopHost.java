package com.quorvel.sdk.desktop;

import com.quorvel.sdk.QVLibInterface;
import com.quorvel.sdk.QVErrorInfo;
import com.quorvel.sdk.QVListener;
import com.quorvel.sdk.QVMessageInfo;
import com.quorvel.sdk.QVMessageListener;
import com.quorvel.sdk.QVRecord;
import java.io.IOException;
import java.io.InputStream;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import javax.sound.sampled.AudioFormat;
import javax.sound.sampled.AudioInputStream;
import javax.sound.sampled.AudioSystem;
import javax.sound.sampled.LineUnavailableException;
import javax.sound.sampled.SourceDataLine;
import javax.sound.sampled.TargetDataLine;

/**
 * A host for the engine on the JDK's sound API, so that the Android classes run on a desktop: it
 * plays the engine's sounds on a line, tells the engine when each has been played, and feeds a
 * recording line (or any stream of the same format) to the engine block by block. Messages,
 * errors and the configuration text are passed to the application's listener.
 *
 * <p>Install it with {@link QVLibInterface#setListener}.
 */
public final class QVDesktopHost implements QVMessageListener, AutoCloseable {
    /** The engine's sound: mono signed 16-bit little-endian PCM at 44100 samples per second. */
    public static final AudioFormat FORMAT = new AudioFormat(44100f, 16, 1, true, false);
    /** Samples per recorded block handed to the engine: 100 ms. */
    public static final int BLOCK_SAMPLES = 4410;

    private final SourceDataLine speaker;
    private final QVListener application;
    // Sounds the engine has handed over to be played (it may hold one back while the peer plays).
    private final AtomicInteger soundsHanded = new AtomicInteger();
    // Plays one sound after another, off the thread that made it (which may be the recording one).
    private final ExecutorService player = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "quorvel-player");
        t.setDaemon(true);
        return t;
    });
    private volatile Thread recorder;
    private volatile AudioInputStream input;
    private volatile boolean recording;

    /**
     * @param speaker an open line in {@link #FORMAT}; it runs while a sound plays and is closed by
     *     {@link #close}
     * @param application receives messages, errors and is asked for the configuration text; its
     *     onPlaySound is not called
     */
    public QVDesktopHost(SourceDataLine speaker, QVListener application) {
        this.speaker = speaker;
        this.application = application;
    }

    /** A host on the system's default output line. */
    public static QVDesktopHost openDefault(QVListener application) throws LineUnavailableException {
        SourceDataLine line = AudioSystem.getSourceDataLine(FORMAT);
        line.open(FORMAT);
        return new QVDesktopHost(line, application);
    }

    /** Records from the system's default input line until {@link #close}. */
    public void startDefaultRecording() throws LineUnavailableException {
        TargetDataLine line = AudioSystem.getTargetDataLine(FORMAT);
        line.open(FORMAT);
        line.start();
        startRecording(new AudioInputStream(line), false);
    }

    /**
     * Feeds a stream to the engine in blocks of {@link #BLOCK_SAMPLES} on a thread of its own,
     * until the stream ends or {@link #close}. A stream in another format is converted when the
     * JDK can. paced holds each block back until its time has come, for a stream that is faster
     * than real time (a file): the engine spends at most a quarter of a block's duration on it and
     * keeps the rest for the following blocks.
     */
    public synchronized void startRecording(AudioInputStream stream, boolean paced) {
        if (recorder != null && recorder.isAlive()) throw new IllegalStateException("already recording");
        final AudioInputStream in =
                stream.getFormat().matches(FORMAT) ? stream : AudioSystem.getAudioInputStream(FORMAT, stream);
        recording = true;
        input = in;
        Thread t = new Thread(() -> record(in, paced), "quorvel-recorder");
        t.setDaemon(true);
        recorder = t;
        t.start();
    }

    /** Waits until the recording thread has fed the whole stream (or was stopped). */
    public void awaitRecordingEnd(long timeoutMs) throws InterruptedException {
        Thread t = recorder;
        if (t != null) t.join(timeoutMs);
    }

    private void record(InputStream in, boolean paced) {
        byte[] bytes = new byte[BLOCK_SAMPLES * 2];
        short[] block = new short[BLOCK_SAMPLES];
        long start = System.nanoTime();
        long fed = 0;
        try {
            while (recording) {
                int n = readFully(in, bytes);
                int count = n / 2;
                if (count == 0) break;
                if (paced) {
                    long due = start + fed * 1_000_000_000L / 44100;
                    long wait = due - System.nanoTime();
                    if (wait > 0) TimeUnit.NANOSECONDS.sleep(wait);
                }
                for (int i = 0; i < count; i++) {
                    block[i] = (short) ((bytes[2 * i] & 0xFF) | (bytes[2 * i + 1] << 8));
                }
                QVRecord.setShort(block, count);
                fed += count;
                if (n < bytes.length) break;
            }
        } catch (IOException | InterruptedException e) {
            // the line was closed or the host is shutting down: recording ends
        } finally {
            try {
                in.close();
            } catch (IOException ignored) {
                // nothing more to read either way
            }
        }
    }

    private static int readFully(InputStream in, byte[] buffer) throws IOException {
        int total = 0;
        while (total < buffer.length) {
            int n = in.read(buffer, total, buffer.length - total);
            if (n < 0) break;
            total += n;
        }
        return total;
    }

    @Override
    public void onPlaySound(short[] samples, int playValue) {
        soundsHanded.incrementAndGet();
        player.execute(() -> {
            byte[] bytes = new byte[samples.length * 2];
            for (int i = 0; i < samples.length; i++) {
                bytes[2 * i] = (byte) samples[i];
                bytes[2 * i + 1] = (byte) (samples[i] >> 8);
            }
            // A line that ran empty (between two sounds) does not start again for less than its
            // buffer holds, so a short sound, such as a continue request, would never play; the
            // line stands still between sounds instead, takes what it can hold of the next one,
            // and runs until that has been played.
            int first = Math.min(bytes.length, Math.max(0, speaker.available()) & ~1);
            speaker.write(bytes, 0, first);
            speaker.start();
            speaker.write(bytes, first, bytes.length - first);
            speaker.drain();
            speaker.stop();
            QVLibInterface.libSoundPlayed();
        });
    }

    /** How many sounds the engine has handed to the host to play so far. */
    public int soundsHanded() {
        return soundsHanded.get();
    }

    /**
     * Waits until every sound handed to the host so far has been played and reported to the engine;
     * false when that takes longer than timeoutMs.
     */
    public boolean awaitPlayed(long timeoutMs) throws InterruptedException {
        try {
            player.submit(() -> { }).get(timeoutMs, TimeUnit.MILLISECONDS);
            return true;
        } catch (ExecutionException | TimeoutException e) {
            return false;
        }
    }

    @Override
    public void onReceiveData(byte[] data) {
        if (application != null) application.onReceiveData(data);
    }

    @Override
    public void onReceiveError(int code, String message) {
        if (application != null) application.onReceiveError(code, message);
    }

    // An application that is a QVMessageListener gets the facts; another one the plain calls.

    @Override
    public void onReceiveMessage(byte[] data, QVMessageInfo info) {
        if (application instanceof QVMessageListener) {
            ((QVMessageListener) application).onReceiveMessage(data, info);
        } else {
            onReceiveData(data);
        }
    }

    @Override
    public void onReceiveError(int code, String message, QVErrorInfo info) {
        if (application instanceof QVMessageListener) {
            ((QVMessageListener) application).onReceiveError(code, message, info);
        } else {
            onReceiveError(code, message);
        }
    }

    @Override
    public String getConfText() {
        return application != null ? application.getConfText() : "";
    }

    /** Stops recording, plays what is queued, and closes the output line. */
    @Override
    public void close() {
        recording = false;
        try {
            AudioInputStream in = input;
            if (in != null) in.close();  // also wakes a recorder blocked on its line
            Thread t = recorder;
            if (t != null) t.join(1000);
            player.shutdown();
            player.awaitTermination(10, TimeUnit.SECONDS);
        } catch (IOException e) {
            // the stream is closed as far as it can be
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        speaker.close();
    }
}
