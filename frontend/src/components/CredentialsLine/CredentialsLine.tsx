// The "Credentials" line of a result: what the file's embedded content
// credentials and its receipt say, with the details a click away.
import { useEffect } from 'react';
import { useCall } from '../../bridge/useCall';
import type { CredentialsCheck } from '../../bridge/records';
import './CredentialsLine.css';

/** The line's verdict in a few words. */
export function credentialsHeadline(check: CredentialsCheck): string {
  const c = check.credentials;
  if (c.status === 'invalid' || check.receipt.status === 'invalid') return 'Invalid — the file changed after it was signed';
  if (c.status === 'none') return check.receipt.status === 'valid' ? 'None embedded (receipt only)' : 'None';
  const signer = c.signer || 'unknown signer';
  return `Signed by ${signer}${c.ai ? ' · AI-generated content' : ''}`;
}

export function CredentialsLine({ path }: { path: string }) {
  const check = useCall('VideoService', 'CheckCredentials');
  const { run } = check;
  useEffect(() => {
    if (path) void run(path);
  }, [path, run]);
  if (!path) return null;
  const data = check.data;
  const status = check.loading ? 'checking' : check.error ? 'error' : data ? (data.receipt.status === 'invalid' ? 'invalid' : data.credentials.status) : 'checking';
  return (
    <details className="credentials-line" data-credentials={status}>
      <summary>
        Credentials:{' '}
        <strong>{check.loading || !data ? (check.error ? 'Could not be checked' : 'Checking…') : credentialsHeadline(data)}</strong>
      </summary>
      {check.error && <p className="credentials-problem">{check.error}</p>}
      {data && !check.loading && (
        <dl className="credentials-details">
          <dt>Verdict</dt>
          <dd>{data.credentials.summary}</dd>
          {data.credentials.generator && (
            <>
              <dt>Made with</dt>
              <dd>{data.credentials.generator}</dd>
            </>
          )}
          {data.credentials.signer && (
            <>
              <dt>Signed by</dt>
              <dd>
                {data.credentials.signer}
                {data.credentials.time ? `, ${data.credentials.time}` : ''}
              </dd>
            </>
          )}
          {data.credentials.status !== 'none' && (
            <>
              <dt>AI involved</dt>
              <dd>{data.credentials.ai ? 'Yes' : 'No'}</dd>
            </>
          )}
          {data.credentials.actions.length > 0 && (
            <>
              <dt>Actions</dt>
              <dd>{data.credentials.actions.join(', ')}</dd>
            </>
          )}
          {data.credentials.ingredients.length > 0 && (
            <>
              <dt>Ingredients</dt>
              <dd>
                <ul>
                  {data.credentials.ingredients.map((i, n) => (
                    <li key={`${n}-${i.title}`}>
                      {i.title}
                      {i.has_credentials ? (i.credentials_valid ? ' (with valid credentials)' : ' (its credentials are invalid)') : ''}
                    </li>
                  ))}
                </ul>
              </dd>
            </>
          )}
          {data.credentials.problems.map((p, n) => (
            <dd key={n} className="credentials-problem">
              {p}
            </dd>
          ))}
          <dt>Receipt</dt>
          <dd>
            {data.receipt.status === 'valid' ? 'Matches the file' : data.receipt.status === 'none' ? 'None beside the file' : data.receipt.problem || 'Invalid'}
          </dd>
        </dl>
      )}
    </details>
  );
}
