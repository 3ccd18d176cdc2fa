package com.quorvel.sdk.tests;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.Collections;
import java.util.concurrent.ConcurrentHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.BooleanSupplier;
import java.util.function.Function;

/**
 * One engine of its own: the SDK classes in a class loader of their own, bound to a private copy of
 * libQuorvel.so, so that several engines live in one JVM (as on two phones). Everything the engine
 * hands to its listener is recorded here.
 */
final class Peer {
    static final int BLOCK = 4410; // samples per recorded block: 100 ms

    static final class Sound {
        final short[] samples;
        final int playValue;

        Sound(short[] samples, int playValue) {
            this.samples = samples;
            this.playValue = playValue;
        }
    }

    static final class Failure {
        final int code;
        final String message;

        Failure(int code, String message) {
            this.code = code;
            this.message = message;
        }

        @Override
        public String toString() {
            return code + " " + message;
        }
    }

    final List<byte[]> delivered = Collections.synchronizedList(new ArrayList<>());
    /**
     * For a peer whose listener is a QVMessageListener: the public fields of each message's
     * QVMessageInfo and of each error's QVErrorInfo, by name.
     */
    final List<Map<String, Object>> messageFacts = Collections.synchronizedList(new ArrayList<>());
    final List<Map<String, Object>> errorFacts = Collections.synchronizedList(new ArrayList<>());
    final List<Failure> errors = Collections.synchronizedList(new ArrayList<>());
    final List<Sound> sounds = Collections.synchronizedList(new ArrayList<>());
    /** Failures inside the listener, which the library would only log. */
    final List<Throwable> listenerFailures = Collections.synchronizedList(new ArrayList<>());
    volatile String confText = "";
    /** When set, every received message is answered with libSend from inside the up-call. */
    volatile Function<byte[], byte[]> answer;

    private final Class<?> lib;
    private final Class<?> record;
    private final Class<?> detect;
    private final Map<String, Method> methods = new ConcurrentHashMap<>();

    static Path libraryPath() {
        return Paths.get(System.getProperty("quorvel.library"));
    }

    /** The receiver profiles of libSetReceiverProfile, named for parametrised tests. */
    static final int EXACT = 0;
    static final int ROBUST = 1;

    static Collection<Object[]> bothProfiles() {
        return Arrays.asList(new Object[][] {{"exact", EXACT}, {"robust", ROBUST}});
    }

    /** An engine in mode on the receivers of profile. */
    static Peer create(int mode, int profile) throws Exception {
        Peer p = new Peer("com.quorvel.sdk.QVListener");
        p.call("libInit", 0);
        p.call("libSetMode", mode);
        if (p.setReceiverProfile(profile) != 1) {
            throw new AssertionError("profile " + profile + " refused");
        }
        return p;
    }

    /** An engine on the default receivers. */
    static Peer create(int mode) throws Exception {
        return create(mode, "com.quorvel.sdk.QVListener");
    }

    /** An engine whose listener implements QVMessageListener, recording the facts it is given. */
    static Peer createWithFacts(int mode) throws Exception {
        return create(mode, "com.quorvel.sdk.QVMessageListener");
    }

    private static Peer create(int mode, String listenerInterface) throws Exception {
        Peer p = new Peer(listenerInterface);
        p.call("libInit", 0);
        p.call("libSetMode", mode);
        return p;
    }

    private Peer(String listenerInterface) throws Exception {
        URL sdk = Paths.get(System.getProperty("quorvel.sdk.jar")).toUri().toURL();
        // Parent: the platform loader, so that the application's own copy of the SDK is not seen.
        ClassLoader loader = new URLClassLoader(new URL[] {sdk}, ClassLoader.getPlatformClassLoader());
        lib = Class.forName("com.quorvel.sdk.QVLibInterface", true, loader);
        record = Class.forName("com.quorvel.sdk.QVRecord", true, loader);
        detect = Class.forName("com.quorvel.sdk.QVDetect", true, loader);
        // A file of its own: the JVM binds one file to one class loader only.
        Path copy = Files.createTempFile("libQuorvel-", ".so");
        copy.toFile().deleteOnExit();
        Files.copy(libraryPath(), copy, StandardCopyOption.REPLACE_EXISTING);
        lib.getMethod("load", String.class).invoke(null, copy.toString());

        Class<?> listenerType = Class.forName("com.quorvel.sdk.QVListener", true, loader);
        Class<?> implemented = Class.forName(listenerInterface, true, loader);
        Object listener = Proxy.newProxyInstance(loader, new Class<?>[] {implemented}, (proxy, m, args) -> {
            switch (m.getName()) {
                case "onReceiveData":
                    return received((byte[]) args[0]);
                case "onReceiveMessage":
                    messageFacts.add(fields(args[1]));
                    return received((byte[]) args[0]);
                case "onReceiveError":
                    if (args.length == 3) errorFacts.add(fields(args[2]));
                    errors.add(new Failure((Integer) args[0], (String) args[1]));
                    return null;
                case "onPlaySound":
                    sounds.add(new Sound((short[]) args[0], (Integer) args[1]));
                    return null;
                case "getConfText":
                    return confText;
                case "hashCode":
                    return System.identityHashCode(proxy);
                case "equals":
                    return proxy == args[0];
                default:
                    return "Peer listener";
            }
        });
        lib.getMethod("setListener", listenerType).invoke(null, listener);
    }

    /** The public fields of an object of the SDK's class loader, by name. */
    private static Map<String, Object> fields(Object o) throws IllegalAccessException {
        Map<String, Object> out = new java.util.TreeMap<>();
        for (java.lang.reflect.Field f : o.getClass().getFields()) {
            if (!java.lang.reflect.Modifier.isStatic(f.getModifiers())) out.put(f.getName(), f.get(o));
        }
        return out;
    }

    private Object received(byte[] data) {
        delivered.add(data);
        Function<byte[], byte[]> a = answer;
        if (a != null) {
            try {
                byte[] reply = a.apply(data);
                send(reply, reply.length, 0, 0, 0);
            } catch (Throwable t) {
                listenerFailures.add(t);
            }
        }
        return null;
    }

    // --- the native methods -----------------------------------------------------------------

    void init(int value) {
        call("libInit", value);
    }

    void setMode(int flags) {
        call("libSetMode", flags);
    }

    void setAppId(int id) {
        call("libSetAppId", id);
    }

    void setAskTimeout(int ms) {
        call("libSetAskTimeout", ms);
    }

    int setExpectedLength(int min, int max) {
        return (Integer) call("libSetExpectedLength", min, max);
    }

    int setReceiverProfile(int profile) {
        return (Integer) call("libSetReceiverProfile", profile);
    }

    void setFrequency(int hz) {
        call("libSetFrequency", hz);
    }

    void reset() {
        call("libReset");
    }

    void soundPlayed() {
        call("libSoundPlayed");
    }

    void send(byte[] data, int length, int flags, int retryInterval, int count) {
        call("libSend", data, length, flags, retryInterval, count);
    }

    void send(String text, int flags) {
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        send(b, b.length, flags, 0, 0);
    }

    byte[] compress(String text) {
        return (byte[]) call("libCompress", text);
    }

    String uncompress(byte[] data, int length) {
        return (String) call("libUncompress", data, length);
    }

    void feed(short[] block, int count) {
        invoke(record, "setShort", block, count);
    }

    void detect() {
        invoke(detect, "detect");
    }

    // --- helpers ----------------------------------------------------------------------------

    Sound lastSound() {
        synchronized (sounds) {
            return sounds.get(sounds.size() - 1);
        }
    }

    List<String> deliveredTexts() {
        List<String> out = new ArrayList<>();
        synchronized (delivered) {
            for (byte[] d : delivered) out.add(new String(d, StandardCharsets.UTF_8));
        }
        return out;
    }

    /** Feeds samples in blocks, as a recording thread does. */
    void feedAll(short[] samples) {
        for (int at = 0; at < samples.length; at += BLOCK) {
            int n = Math.min(BLOCK, samples.length - at);
            short[] block = new short[BLOCK];
            System.arraycopy(samples, at, block, 0, n);
            feed(block, n);
        }
    }

    void feedSilence(int samples) {
        short[] block = new short[BLOCK];
        for (int left = samples; left > 0; left -= BLOCK) feed(block, Math.min(BLOCK, left));
    }

    /**
     * Feeds a sound and then silence until done holds, for at most 8 s of wall-clock time. The
     * engine spends a quarter of each block's duration, by the real clock, on the backlog, so more
     * silence is what gives a slow receiver its time.
     */
    boolean hear(short[] sound, BooleanSupplier done) {
        feedAll(sound);
        long deadline = System.nanoTime() + 8_000_000_000L;
        short[] silence = new short[BLOCK];
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > deadline) return false;
            feed(silence, BLOCK);
        }
        return true;
    }

    /**
     * Feeds silence until n sounds have been played, for at most 2 s of recording: an engine holds
     * an answer until the sound it answers has ended (a phase-mode sound goes on for 77 ms after
     * its frame is decoded).
     */
    boolean awaitSounds(int n) {
        for (int fed = 0; sounds.size() < n; fed += BLOCK) {
            if (fed > 2 * 44100) return false;
            feedSilence(BLOCK);
        }
        return true;
    }

    private Object call(String name, Object... args) {
        return invoke(lib, name, args);
    }

    private Object invoke(Class<?> c, String name, Object... args) {
        try {
            Method m = methods.get(c.getName() + "." + name);
            if (m == null) {
                for (Method candidate : c.getMethods()) {
                    if (candidate.getName().equals(name)) m = candidate;
                }
                if (m == null) throw new NoSuchMethodException(name);
                methods.put(c.getName() + "." + name, m);
            }
            return m.invoke(null, args);
        } catch (InvocationTargetException e) {
            throw new AssertionError(name + " threw", e.getCause());
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(name, e);
        }
    }
}
