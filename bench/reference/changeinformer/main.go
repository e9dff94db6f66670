// Command changeinformer is the Go peer of bench/changes.sh: a shared
// informer of the typed client on ConfigMaps, cluster-wide as the agent
// watches them, whose handler counts the additions and updates of one
// namespace and does nothing else (it sends nothing anywhere). For each line
// of standard input it prints its counts; it ends when standard input does.
//
//	changeinformer -kubeconfig FILE -namespace NS [-wire json|protobuf]
//
// Prints "SYNCED" once the informer has synced, then for each line read
// "COUNT added=... updated=..." (bench/changes.sh reads its CPU time from
// /proc, as the agent's).
package main

import (
	"bufio"
	"flag"
	"fmt"
	"os"
	"sync/atomic"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"

	"benchreference/internal/refconfig"
)

func main() {
	kubeconfig := flag.String("kubeconfig", "", "admin kubeconfig of the cluster")
	namespace := flag.String("namespace", "", "namespace whose changes are counted")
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
	var added, updated atomic.Int64
	counted := func(obj interface{}) bool {
		cm, ok := obj.(*corev1.ConfigMap)
		return ok && cm.Namespace == *namespace
	}
	factory := informers.NewSharedInformerFactory(cs, 0)
	inf := factory.Core().V1().ConfigMaps().Informer()
	if _, err := inf.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc: func(obj interface{}) {
			if counted(obj) {
				added.Add(1)
			}
		},
		UpdateFunc: func(_, obj interface{}) {
			if counted(obj) {
				updated.Add(1)
			}
		},
	}); err != nil {
		fail("handler", err)
	}
	stop := make(chan struct{})
	factory.Start(stop)
	if !cache.WaitForCacheSync(stop, inf.HasSynced) {
		fail("sync", fmt.Errorf("the informer did not sync"))
	}
	fmt.Println("SYNCED")
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fmt.Printf("COUNT added=%d updated=%d\n", added.Load(), updated.Load())
	}
	close(stop)
	factory.Shutdown()
}

func fail(what string, err error) {
	fmt.Fprintf(os.Stderr, "%s: %v\n", what, err)
	os.Exit(1)
}
