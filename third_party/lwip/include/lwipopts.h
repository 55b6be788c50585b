/* lwIP options for the tunnel's in-memory TCP/IP stack (platform/wgdev).
 *
 * The stack talks to peers across a WireGuard tunnel whose paths run from
 * loopback to long, lossy internet routes, so its TCP is sized for them:
 * windows of several MiB (window scaling), selective acknowledgements for
 * what it receives out of order, and timers ticking often enough that a
 * delayed acknowledgement or a retransmission timeout is not rounded up to
 * half a second. Everything else keeps to what the adapter uses: raw TCP and
 * UDP under the core lock, no sockets or netconn layer, heap allocation. */
#ifndef LW_LWIPOPTS_H
#define LW_LWIPOPTS_H

/* Threads and the core lock: the adapter calls the raw API from any thread
 * while holding the lock; lwIP's own thread runs the timers. */
#define NO_SYS                      0
#define LWIP_TCPIP_CORE_LOCKING     1
#define LWIP_SOCKET                 0
#define LWIP_NETCONN                0
#define TCPIP_MBOX_SIZE             64

void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED()   sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD()    sys_mark_tcpip_thread()
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE()           sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE()         sys_unlock_tcpip_core()

/* Memory from the C heap: no fixed pools to run dry under a large window. */
#define MEM_LIBC_MALLOC             1
#define MEMP_MEM_MALLOC             1
#define MEM_USE_POOLS               0
#if defined __LP64__
#define MEM_ALIGNMENT               8
#else
#define MEM_ALIGNMENT               4
#endif

/* Protocols: IP over a point-to-point tunnel (no link layer). */
#define LWIP_IPV4                   1
#define LWIP_IPV6                   1
#define LWIP_ICMP                   1
#define LWIP_ICMP6                  1
#define LWIP_RAW                    0
#define LWIP_UDP                    1
#define LWIP_TCP                    1
#define LWIP_ARP                    0
#define LWIP_ETHERNET               0
#define LWIP_IGMP                   0
#define LWIP_DHCP                   0
#define LWIP_AUTOIP                 0
#define LWIP_DNS                    0
#define LWIP_IPV6_MLD               0
#define LWIP_IPV6_AUTOCONFIG        0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_QUEUEING           0
#define LWIP_HAVE_LOOPIF            0
#define LWIP_NETIF_LOOPBACK         0

/* Packets leave in one buffer each (the tunnel seals them whole). */
#define LWIP_NETIF_TX_SINGLE_PBUF   1
#define LWIP_CHECKSUM_ON_COPY       1
#define LWIP_STATS                  0
#define LWIP_STATS_DISPLAY          0

#define SO_REUSE                    1
#define LWIP_TCP_KEEPALIVE          1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_NOASSERT_ON_ERROR      1

/* TCP sized for long paths. A window scale of 7 expresses up to 8 MiB; the
 * window offered is 4 MiB, which covers 100 MB/s at a 40 ms round trip. The
 * send side may keep as much in flight. lwIP copies into heap segments, so
 * these are limits, not memory set aside. */
#define TCP_MSS                     1460
#define LWIP_WND_SCALE              1
#define TCP_RCV_SCALE               7
#define TCP_WND                     (4 * 1024 * 1024)
#define TCP_SND_BUF                 (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN            ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT                (16 * 1024)
#define TCP_SNDQUEUELOWAT           (TCP_SND_QUEUELEN / 2)
/* The size checks assume fixed pbuf pools, which this build has none of;
 * the ones that matter here hold: TCP_SND_QUEUELEN fits a u16_t and is at
 * least twice TCP_SND_BUF / TCP_MSS, TCP_SNDLOWAT is far below both. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

/* Segments that arrive out of order are kept and reported back with
 * selective acknowledgements, so a sender that reads them resends only the
 * holes. */
#define TCP_QUEUE_OOSEQ             1
#define LWIP_TCP_SACK_OUT           1
#define LWIP_TCP_MAX_SACK_NUM       4

/* Timers: the fast timer (delayed acknowledgements, refused data) every
 * 10 ms, the slow one (retransmission timeout, persist, keepalive) every
 * 20 ms, instead of 250 and 500 ms. The adapter keeps the retransmission
 * timeout from falling below 200 ms. */
#define TCP_TMR_INTERVAL            10

#endif /* LW_LWIPOPTS_H */
