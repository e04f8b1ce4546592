import { useEffect, useState } from 'react'
import { loadConfig, type ClientConfig } from '../lib/config'

// The server's settings (lib/config.ts); null until they have arrived.
export function useConfig(): ClientConfig | null {
  const [config, setConfig] = useState<ClientConfig | null>(null)
  useEffect(() => {
    let live = true
    void loadConfig().then((c) => live && setConfig(c))
    return () => {
      live = false
    }
  }, [])
  return config
}
