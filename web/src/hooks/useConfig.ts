import { loadConfig, type ClientConfig } from '../lib/config'
import { useLoad } from './useLoad'

// The server's settings (lib/config.ts, asked for once per page load); null until they have
// arrived.
export function useConfig(): ClientConfig | null {
  return useLoad(() => loadConfig(), []).data ?? null
}
