// Command cacheinformer caches the Pods of one namespace in a shared informer
// of the typed Go client and reports the heap in use after sync, measured as
// the agent's cache benchmark measures its own: live heap after sync less
// live heap before the informer started.
//
//	cacheinformer -kubeconfig FILE -namespace NS -count N
//
// Prints one line: "RESULT pods=... heap_bytes=... rss_growth_bytes=...".
package main

import (
	"flag"
	"fmt"
	"os"
	"runtime"
	"runtime/debug"
	"time"

	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"

	"benchreference/internal/procmem"
	"benchreference/internal/refconfig"
)

func main() {
	kubeconfig := flag.String("kubeconfig", "", "admin kubeconfig of the cluster")
	namespace := flag.String("namespace", "", "namespace of the Pods")
	count := flag.Int("count", 0, "Pods expected in the namespace")
	strip := flag.Bool("strip-managed-fields", false, "drop field ownership before caching, as the agent's cache does")
	wire := flag.String("wire", "json", "wire format: json (as the agent) or protobuf (the typed client's default)")
	flag.Parse()

	cfg, err := refconfig.Load(*kubeconfig, *wire)
	if err != nil {
		fail("configuration", err)
	}
	cs, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		fail("client", err)
	}

	heapBefore := liveHeap()
	rssBefore := procmem.RSS()
	opts := []informers.SharedInformerOption{informers.WithNamespace(*namespace)}
	if *strip {
		opts = append(opts, informers.WithTransform(func(obj interface{}) (interface{}, error) {
			if m, ok := obj.(metav1.Object); ok {
				m.SetManagedFields(nil)
			}
			return obj, nil
		}))
	}
	factory := informers.NewSharedInformerFactoryWithOptions(cs, 0, opts...)
	inf := factory.Core().V1().Pods().Informer()
	stop := make(chan struct{})
	factory.Start(stop)
	start := time.Now()
	if !cache.WaitForCacheSync(stop, inf.HasSynced) {
		fail("sync", fmt.Errorf("the informer did not sync"))
	}
	synced := time.Since(start)
	heapAfter := liveHeap()
	rssAfter := procmem.RSS()
	cached := len(inf.GetStore().ListKeys())
	close(stop)
	factory.Shutdown()
	runtime.KeepAlive(inf)
	if *count > 0 && cached != *count {
		fail("sync", fmt.Errorf("cached %d Pods, want %d", cached, *count))
	}
	fmt.Printf("RESULT pods=%d heap_bytes=%d rss_growth_bytes=%d sync_seconds=%.3f\n", cached,
		int64(heapAfter)-int64(heapBefore), rssAfter-rssBefore, synced.Seconds())
}

// liveHeap is the heap the program holds after a full collection.
func liveHeap() uint64 {
	runtime.GC()
	debug.FreeOSMemory()
	var m runtime.MemStats
	runtime.ReadMemStats(&m)
	return m.HeapAlloc
}

func fail(what string, err error) {
	fmt.Fprintf(os.Stderr, "%s: %v\n", what, err)
	os.Exit(1)
}
